// A stand-in for the app's Local speech server: a real HTTP server on
// 127.0.0.1 with an ephemeral port, announced through the discovery file in a
// temporary data home. It answers the helper's routes with canned replies and
// records every request it receives.
import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

// A small but complete WAV file: 44-byte header, then 8 mono 16-bit samples.
export function makeWav() {
  const samples = [0, 1200, 2400, 1200, 0, -1200, -2400, -1200];
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((sample, index) => data.writeInt16LE(sample, index * 2));
  const header = Buffer.alloc(44);
  header.write("RIFF", 0, "ascii");
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8, "ascii");
  header.write("fmt ", 12, "ascii");
  header.writeUInt32LE(16, 16); // fmt chunk size
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(22050, 24); // sample rate
  header.writeUInt32LE(22050 * 2, 28); // byte rate
  header.writeUInt16LE(2, 32); // block align
  header.writeUInt16LE(16, 34); // bits per sample
  header.write("data", 36, "ascii");
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

export class FakeSpeechServer {
  token = randomBytes(16).toString("hex");
  // Every request, in arrival order: { method, path, authorization, accept,
  // contentType, body (text), json (parsed body or null) }.
  requests = [];
  // How /v1/speak answers, by the "input" it was sent: { delayMs } answers
  // {"completed":true} after a delay, { hold: true } keeps the request open
  // until /v1/stop interrupts it, { reply } answers that object at once.
  // Any other input completes at once.
  speakPlans = new Map();
  wav = makeWav();
  profiles = [];
  voices = { voices: [], default: undefined };
  queuePosition = 3;

  #server = createServer((request, response) => this.#handle(request, response));
  #held = [];
  #timers = new Set();

  // Starts listening and writes <dataHome>/Kestrune/speech-server.json.
  async start(dataHome) {
    await new Promise((resolve, reject) => {
      this.#server.once("error", reject);
      this.#server.listen(0, "127.0.0.1", resolve);
    });
    this.port = this.#server.address().port;
    mkdirSync(join(dataHome, "Kestrune"), { recursive: true });
    writeFileSync(join(dataHome, "Kestrune", "speech-server.json"),
      JSON.stringify({ port: this.port, token: this.token }));
  }

  async close() {
    for (const timer of this.#timers) clearTimeout(timer);
    this.#timers.clear();
    this.#held.splice(0).forEach((response) => response.destroy());
    this.#server.closeAllConnections();
    await new Promise((resolve) => this.#server.close(() => resolve()));
  }

  count(method, path) {
    return this.requests.filter((r) => r.method === method && r.path === path).length;
  }

  #handle(request, response) {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        json = null;
      }
      const record = {
        method: request.method,
        path: request.url,
        authorization: request.headers.authorization,
        accept: request.headers.accept,
        contentType: request.headers["content-type"],
        body,
        json,
      };
      this.requests.push(record);
      this.#route(record, response);
    });
  }

  #route(record, response) {
    if (record.authorization !== `Bearer ${this.token}`) {
      return this.#reply(response, 401, { error: "invalid token" });
    }
    const route = `${record.method} ${record.path}`;
    switch (route) {
      case "POST /v1/speak":
        return this.#speak(record, response);
      case "POST /v1/stop":
        // Stopping interrupts whatever is playing.
        this.#held.splice(0).forEach((held) => this.#reply(held, 200, { completed: false }));
        return this.#reply(response, 200, { stopped: true });
      case "POST /v1/read":
        return this.#reply(response, 200, { reading: true });
      case "POST /v1/queue":
        return this.#reply(response, 200, { position: this.queuePosition });
      case "GET /v1/profiles":
        return this.#reply(response, 200, { profiles: this.profiles });
      case "GET /v1/voices":
        return this.#reply(response, 200, this.voices);
      case "POST /v1/audio/speech":
        response.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": this.wav.length });
        return response.end(this.wav);
      default:
        return this.#reply(response, 404, { error: `no route ${route}` });
    }
  }

  #speak(record, response) {
    const plan = this.speakPlans.get(record.json?.input) ?? {};
    if (plan.hold) {
      this.#held.push(response);
      return;
    }
    if (plan.delayMs) {
      const timer = setTimeout(() => {
        this.#timers.delete(timer);
        this.#reply(response, 200, { completed: true });
      }, plan.delayMs);
      this.#timers.add(timer);
      return;
    }
    this.#reply(response, 200, plan.reply ?? { completed: true });
  }

  #reply(response, status, object) {
    const body = JSON.stringify(object);
    response.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
    response.end(body);
  }
}
