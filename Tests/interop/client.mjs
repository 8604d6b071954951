// Drives kestrune-mcp with the reference MCP client (1.x) over stdio: the
// handshake, the tool list, and every one of the ten tools against a fake
// speech server and a fake renderer, comparing the exact result texts.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";

import { expectedTools, notRunning } from "./catalog.mjs";
import { FakeSpeechServer } from "./fakeSpeechServer.mjs";
import { makeApp } from "./fakeRenderer.mjs";
import { expect, expectEqual, resultText, sanitizerEnvironment, temporaryFolder, waitUntil } from "./harness.mjs";

// Every request gets a time-out, so a silent server fails the check instead of
// hanging the run.
const requestTimeout = { timeout: 20000 };

const profiles = [
  { name: "narrator", voice: "en-GB-alba", speed: 1, lastUsed: "2025-03-14 09:30" },
  { name: "alerts" },
  { voice: "sys:daniel", speed: 1.25 },
];

const voices = {
  voices: [
    { id: "piper:en_GB-alba", name: "Alba", provider: "Piper", language: "en-GB" },
    { id: "sys:daniel", name: "Daniel", provider: "System", language: "en-GB" },
    { id: "only-id" },
  ],
  default: "piper:en_GB-alba",
};

// Texts that make the fake speech server answer /v1/speak in a given way.
const speakSlow = "This takes a while to say.";
const speakWaited = "Wait for me.";
const speakInterrupted = "Cut short.";
const speakHeld = "Hold this until stopped.";

// The messages that pass the transport in both directions, so that checks can
// look at ids, progress notifications and their order on the wire.
function tapWire(transport) {
  const wire = { sent: [], received: [] };
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    wire.received.push(message);
    deliver?.(message, extra);
  };
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    wire.sent.push(message);
    return send(message, options);
  };
  return wire;
}

function sentCall(wire, predicate) {
  return wire.sent.find((m) => m.method === "tools/call" && predicate(m.params));
}

export async function run(binary, checks) {
  const root = temporaryFolder("kestrune-interop-");
  const home = join(root.path, "home");
  const dataHome = join(home, ".local", "share");
  const appFolder = join(root.path, "app");
  mkdirSync(join(home, "Books"), { recursive: true });
  mkdirSync(appFolder);
  for (const book of ["Novel.epub", "Quick.txt", "Broken.pdf", "Long.md"]) {
    writeFileSync(join(home, "Books", book), "Chapter 1\n\nIt was a dark and stormy night.\n");
  }
  const app = makeApp(binary, appFolder);

  const server = new FakeSpeechServer();
  server.profiles = profiles;
  server.voices = voices;
  server.speakPlans.set(speakSlow, { delayMs: 3000 });
  server.speakPlans.set(speakWaited, { delayMs: 2000 });
  server.speakPlans.set(speakInterrupted, { reply: { completed: false } });
  server.speakPlans.set(speakHeld, { hold: true });

  const transport = new StdioClientTransport({
    command: app.helper,
    args: [],
    env: { ...getDefaultEnvironment(), ...sanitizerEnvironment(), HOME: home, XDG_DATA_HOME: dataHome },
    stderr: "pipe",
  });
  let stderr = "";
  let stderrEnded = false;
  transport.stderr?.on("data", (chunk) => { stderr += chunk; });
  transport.stderr?.on("end", () => { stderrEnded = true; });
  const client = new Client({ name: "kestrune-interop", version: "1.0.0" });
  let wire = { sent: [], received: [] };
  const failedBefore = checks.failed;

  const call = (name, args, options = {}) =>
    client.callTool({ name, arguments: args }, undefined, { ...requestTimeout, ...options });

  try {
    await checks.check("initialize", async () => {
      await client.connect(transport, requestTimeout);
      wire = tapWire(transport);
      expectEqual(client.getServerVersion(), { name: "kestrune", title: "Kestrune", version: "1.15.0" }, "serverInfo");
      expectEqual(client.getServerCapabilities(), { tools: { listChanged: false } }, "capabilities");
      expectEqual(client.getInstructions(),
        "Speaks text aloud with Kestrune's local voices. The Kestrune app must be running with its Local speech server switched on (Settings > General).",
        "instructions");
    });

    await checks.check("ping", async () => {
      expectEqual(await client.ping(requestTimeout), {}, "ping result");
    });

    await checks.check("tools/list has exactly the ten tools", async () => {
      const { tools } = await client.listTools(undefined, requestTimeout);
      expectEqual(tools.map((tool) => tool.name), expectedTools, "tool names");
      for (const tool of tools) {
        expect(tool.inputSchema?.type === "object", `${tool.name} input schema`);
        expect(typeof tool.description === "string" && tool.description.length > 0, `${tool.name} description`);
      }
    });

    // Before the fake server has written its discovery file.
    await checks.check("a tool failure is a result with isError", async () => {
      expectEqual(resultText(await call("list_voices", {}), true), notRunning, "text");
    });

    await checks.check("an unknown tool is a protocol error", async () => {
      const error = await call("say_hello", {}).then(() => undefined, (caught) => caught);
      expect(error !== undefined, "no error thrown");
      expect(error.code === -32602, `code ${error.code}`);
      expect(String(error.message).includes("Unknown tool: say_hello"), `message ${error.message}`);
    });

    await server.start(dataHome);

    await runSpeechChecks(checks, { call, server, home });
    await runAudiobookChecks(checks, { call, wire: () => wire, home, app });
    await runAbortCheck(checks, { call, wire: () => wire, server });

    await checks.check("every request to the speech server carried the token and the right headers", async () => {
      expect(server.requests.length > 0, "no requests recorded");
      const wrong = server.requests.filter((r) =>
        r.authorization !== `Bearer ${server.token}` || r.accept !== "application/json" ||
        (r.body === "") !== (r.contentType === undefined));
      expectEqual(wrong.map((r) => `${r.method} ${r.path}`), [], "requests with wrong headers");
    });

    // Every call above has ended, so the helper logs nothing on its way out;
    // a crash or a sanitizer report would show here.
    await checks.check("the helper ends cleanly and logs only what it should", async () => {
      await client.close();
      await waitUntil(() => stderrEnded, 10000, "the end of the helper's standard error");
      expectEqual(stderr, "kestrune-mcp: client initialized\n", "standard error");
    });
  } finally {
    await client.close().catch(() => {});
    await server.close();
    root.remove();
    if (checks.failed > failedBefore && stderr) {
      console.log(`helper stderr:\n${stderr.trimEnd()}`);
    }
  }
}

// The seven tools that talk to the speech server: exact texts, and the bodies
// that reached the server.
async function runSpeechChecks(checks, { call, server, home }) {
  await checks.check("stop_speaking", async () => {
    expectEqual(resultText(await call("stop_speaking", {}), false), "Stopped.", "text");
    const stops = server.requests.filter((r) => r.path === "/v1/stop");
    expectEqual(stops.map((r) => [r.method, r.body, r.contentType]), [["POST", "", undefined]], "stop requests");
  });

  const speakCases = [
    { why: "a reply within the start wait", args: { text: "Build finished.", profile: "narrator", voice: "ignored", speed: 1.5 },
      want: "Spoken.", body: { input: "Build finished.", voice: "profile:narrator", speed: 1.5 } },
    { why: "a reply after the start wait", args: { text: speakSlow },
      want: "Speaking started.", body: { input: speakSlow } },
    { why: "wait true for a reply after the start wait", args: { text: speakWaited, wait: true },
      want: "Spoken.", body: { input: speakWaited } },
    { why: "playback interrupted", args: { text: speakInterrupted, voice: "sys:daniel" },
      want: "Playback was interrupted before it finished.", body: { input: speakInterrupted, voice: "sys:daniel" } },
  ];
  for (const c of speakCases) {
    await checks.check(`speak: ${c.why}`, async () => {
      expectEqual(resultText(await call("speak", c.args), false), c.want, "text");
      const sent = server.requests.filter((r) => r.path === "/v1/speak" && r.json?.input === c.args.text);
      expectEqual(sent.map((r) => r.json), [c.body], "speak request bodies");
    });
  }

  await checks.check("read_in_reader", async () => {
    const text = "A long article to read along with.";
    expectEqual(resultText(await call("read_in_reader", { text, voice: "sys:daniel" }), false),
      "Reading started in the Kestrune Reader.", "text");
    expectEqual(server.requests.filter((r) => r.path === "/v1/read").map((r) => r.json),
      [{ input: text, voice: "sys:daniel" }], "read request bodies");
  });

  await checks.check("queue_speech", async () => {
    const text = "And then this.";
    expectEqual(resultText(await call("queue_speech", { text, profile: "alerts" }), false),
      "Queued at position 3.", "text");
    expectEqual(server.requests.filter((r) => r.path === "/v1/queue").map((r) => r.json),
      [{ input: text, voice: "profile:alerts" }], "queue request bodies");
  });

  await checks.check("list_profiles", async () => {
    expectEqual(resultText(await call("list_profiles", {}), false), [
      "narrator: voice en-GB-alba, speed 1.0, last used 2025-03-14 09:30",
      "alerts: unassigned (uses the default voice)",
      "?: voice sys:daniel, speed 1.25",
    ].join("\n"), "text");
  });

  const voiceCases = [
    { why: "all voices", args: {}, want: [
      "piper:en_GB-alba: Alba (Piper, en-GB)",
      "sys:daniel: Daniel (System, en-GB)",
      "only-id: only-id (?, ?)",
      "Default voice: piper:en_GB-alba",
    ].join("\n") },
    { why: "filter in capitals with spaces", args: { filter: "  DANIEL " },
      want: "sys:daniel: Daniel (System, en-GB)\nDefault voice: piper:en_GB-alba" },
    { why: "filter without a match", args: { filter: "Klingon" }, want: "No voices match \"klingon\"." },
  ];
  for (const c of voiceCases) {
    await checks.check(`list_voices: ${c.why}`, async () => {
      expectEqual(resultText(await call("list_voices", c.args), false), c.want, "text");
    });
  }

  await checks.check("save_audio writes the served WAV and returns its path", async () => {
    const text = "Keep this as a file.";
    const target = join(home, "Audio", "out.wav");
    expectEqual(resultText(await call("save_audio", { text, voice: "sys:daniel", speed: 0.75, path: "~/Audio/out.wav" }), false),
      target, "text");
    expect(existsSync(target), `${target} missing`);
    expect(readFileSync(target).equals(server.wav), "file bytes differ from the served WAV");
    expectEqual(server.requests.filter((r) => r.path === "/v1/audio/speech").map((r) => r.json),
      [{ input: text, voice: "sys:daniel", speed: 0.75, response_format: "wav" }], "synthesis request bodies");
  });
}

async function runAudiobookChecks(checks, { call, wire, home, app }) {
  const startedText = (id, path) =>
    `Audiobook job ${id} started. Output will be ${path}. It runs in the background and can take many minutes; ` +
    `call audiobook_status with job_id "${id}" to check progress.`;
  const jobId = (text) => /^Audiobook job (ab-\d+-[0-9a-f]{4}) /.exec(text)?.[1];
  const status = async (id) => resultText(await call("audiobook_status", { job_id: id }), false);
  const waitForStatus = (id, prefix) =>
    waitUntil(async () => { const text = await status(id); return text.startsWith(prefix) && text; },
      15000, `job ${id} status "${prefix}..."`);

  const novel = join(home, "Books", "Novel.epub");
  const novelOut = join(home, "Downloads", "Novel.m4b");
  let novelId;

  await checks.check("create_audiobook reports progress before its result", async () => {
    const progress = [];
    const result = await call("create_audiobook", { file: "~/Books/Novel.epub", narrator: "profile:narrator", dramatize: true },
      { onprogress: (update) => progress.push(update) });
    const text = resultText(result, false);
    novelId = jobId(text);
    expectEqual(text, startedText(novelId, novelOut), "text");

    // The renderer prints 1/2 50%, 2/2 0% and 2/2 50% within half a second.
    const known = { 25: "Chapter 1", 50: "Chapter 2", 75: "Chapter 2" };
    expect(progress.length >= 2, `only ${progress.length} progress updates: ${JSON.stringify(progress)}`);
    progress.forEach((update, index) => {
      expect(update.total === 100, `total in ${JSON.stringify(update)}`);
      expect(known[update.progress] === update.message, `unexpected update ${JSON.stringify(update)}`);
      expect(index === 0 || update.progress > progress[index - 1].progress, `not increasing: ${JSON.stringify(progress)}`);
    });

    const request = sentCall(wire(), (p) => p.name === "create_audiobook" && p.arguments.file.endsWith("Novel.epub"));
    const token = request.params._meta.progressToken;
    const received = wire().received;
    const answer = received.findIndex((m) => m.id === request.id && "result" in m);
    const notes = received.map((m, index) => ({ m, index }))
      .filter(({ m }) => m.method === "notifications/progress" && m.params.progressToken === token);
    expect(answer >= 0, "no response on the wire");
    expectEqual(notes.length, progress.length, "progress notifications on the wire");
    expect(notes.every(({ index }) => index < answer), "a progress notification came after the result");

    expect(app.starts().includes(`--render-audiobook ${novel} ${novelOut} --voice en-GB-alba --dramatize`),
      `renderer started with: ${JSON.stringify(app.starts())}`);
  });

  await checks.check("audiobook_status while running, then done", async () => {
    expect(novelId, "no job id from create_audiobook");
    expectEqual(await status(novelId), `running: 75% (Chapter 2). Output will be ${novelOut}.`, "running text");
    expectEqual(await waitForStatus(novelId, "done:"), `done: ${novelOut}`, "done text");
    expectEqual(readFileSync(novelOut, "utf8"), "m4b audio", "written audiobook");
  });

  await checks.check("create_audiobook that finishes within the start wait", async () => {
    const out = join(home, "Out", "quick.m4b");
    const text = resultText(await call("create_audiobook", { file: "~/Books/Quick.txt", output: "~/Out/quick.m4b" }), false);
    const id = jobId(text);
    expectEqual(text, `Audiobook job ${id} finished: ${out}`, "text");
    expectEqual(await status(id), `done: ${out}`, "status");
  });

  await checks.check("create_audiobook whose renderer fails at once", async () => {
    const text = resultText(await call("create_audiobook", { file: "~/Books/Broken.pdf" }), true);
    expectEqual(text, "Audiobook render failed (exit 1): error: unsupported file", "text");
  });

  await checks.check("cancel_audiobook", async () => {
    const out = join(home, "Downloads", "Long.m4b");
    const text = resultText(await call("create_audiobook", { file: "~/Books/Long.md" }), false);
    const id = jobId(text);
    expectEqual(text, startedText(id, out), "create text");
    expectEqual(resultText(await call("cancel_audiobook", { job_id: id }), false), `Cancelled audiobook job ${id}.`, "cancel text");
    expectEqual(await waitForStatus(id, "failed:"), "failed: The audiobook render was cancelled.", "status after cancel");
    expectEqual(resultText(await call("cancel_audiobook", { job_id: id }), false),
      `Audiobook job ${id} is not running (failed(reason: "The audiobook render was cancelled.")).`, "second cancel");
  });
}

// A speak aborted through an AbortSignal: the client sends
// notifications/cancelled, the helper asks the app to stop exactly once and
// never answers the cancelled request.
async function runAbortCheck(checks, { call, wire, server }) {
  await checks.check("speak aborted through an AbortSignal", async () => {
    const stopsBefore = server.count("POST", "/v1/stop");
    const controller = new AbortController();
    const settled = call("speak", { text: speakHeld }, { signal: controller.signal })
      .then((result) => ({ result }), (error) => ({ error }));
    await waitUntil(() => server.requests.some((r) => r.path === "/v1/speak" && r.json?.input === speakHeld),
      10000, "the speak request at the fake server");
    controller.abort();

    const outcome = await settled;
    expect(outcome.error !== undefined, `the aborted call resolved: ${JSON.stringify(outcome.result)}`);
    expect(/abort/i.test(String(outcome.error.message)), `not an abort error: ${outcome.error.message}`);

    const request = sentCall(wire(), (p) => p.name === "speak" && p.arguments.text === speakHeld);
    const cancels = wire().sent.filter((m) => m.method === "notifications/cancelled");
    expectEqual(cancels.map((m) => m.params.requestId), [request.id], "notifications/cancelled sent");

    await waitUntil(() => server.count("POST", "/v1/stop") > stopsBefore, 10000, "POST /v1/stop");

    // Speech calls run one at a time, so once the next one is answered the
    // aborted one has ended: any answer of it would be on the wire by now.
    expectEqual(resultText(await call("speak", { text: "After the abort." }), false), "Spoken.", "next speak");
    expectEqual(server.count("POST", "/v1/stop") - stopsBefore, 1, "stop requests after the abort");
    expect(!wire().received.some((m) => m.id === request.id), "a response arrived for the cancelled request");
  });
}
