// Connects the newer MCP client package (2.x) to kestrune-mcp in its automatic
// version negotiation: the client first probes with server/discover, which
// this helper does not offer, and must then fall back to initialize.
import { chmodSync, existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/client";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/client/stdio";

import { expectedTools, notRunning } from "../catalog.mjs";
import { expect, expectEqual, resultText, sanitizerEnvironment, temporaryFolder, waitUntil } from "../harness.mjs";

const requestTimeout = { timeout: 20000 };
const supportedVersions = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"];

// Runs the helper behind two tees, so that every process the client starts
// leaves <pid>.in (what it was sent) and <pid>.out (what it answered).
const tap = `#!/bin/sh
tee "$TAP_DIR/$$.in" | "$TAP_HELPER" | tee "$TAP_DIR/$$.out"
`;

// The complete lines of a recorded stream, each one JSON message.
function readLines(path) {
  if (!existsSync(path)) return [];
  const lines = readFileSync(path, "utf8").split("\n");
  lines.pop(); // empty after the last line feed, or a line still being written
  return lines.filter(Boolean).map((line) => JSON.parse(line));
}

// The recorded processes, each as { sent, answered } lists of messages.
function tappedProcesses(folder) {
  return readdirSync(folder).filter((name) => name.endsWith(".in")).map((name) => ({
    sent: readLines(join(folder, name)),
    answered: readLines(join(folder, name.replace(/\.in$/, ".out"))),
  }));
}

export async function run(binary, checks) {
  const root = temporaryFolder("kestrune-interop-v2-");
  const wrapper = join(root.path, "helper.sh");
  writeFileSync(wrapper, tap);
  chmodSync(wrapper, 0o755);

  const transport = new StdioClientTransport({
    command: wrapper,
    args: [],
    env: {
      ...getDefaultEnvironment(),
      ...sanitizerEnvironment(),
      HOME: root.path,
      XDG_DATA_HOME: join(root.path, ".local", "share"),
      TAP_DIR: root.path,
      TAP_HELPER: binary,
    },
    stderr: "ignore",
  });
  const client = new Client({ name: "kestrune-interop-v2", version: "1.0.0" },
    { versionNegotiation: { mode: "auto", probe: { timeoutMs: 10000 } } });

  try {
    await checks.check("client 2.x: connects with automatic version negotiation", async () => {
      await client.connect(transport, requestTimeout);
      expectEqual(client.getProtocolEra(), "legacy", "protocol era");
      const version = client.getNegotiatedProtocolVersion();
      expect(supportedVersions.includes(version), `negotiated version ${version}`);
      expectEqual(client.getServerVersion(), { name: "kestrune", title: "Kestrune", version: "1.15.0" }, "serverInfo");
    });

    await checks.check("client 2.x: probed with server/discover, then fell back to initialize", async () => {
      // The probe process is gone by now; its tee may still be writing.
      const processes = await waitUntil(() => {
        const found = tappedProcesses(root.path);
        return found.some((p) => p.sent[0]?.method === "server/discover" && p.answered.length > 0) && found;
      }, 5000, "the probe's recorded exchange").catch(() => tappedProcesses(root.path));
      const probe = processes.find((p) => p.sent[0]?.method === "server/discover");
      const session = processes.find((p) => p.sent[0]?.method === "initialize");
      expect(probe !== undefined, `no probe: ${JSON.stringify(processes.map((p) => p.sent.map((m) => m.method)))}`);
      expect(session !== undefined, "no session started with initialize");
      expectEqual(probe.sent.map((m) => m.method), ["server/discover"], "probe process was sent");
      expectEqual(probe.answered, [{
        error: { code: -32600, message: "Server not initialized: send initialize first" },
        id: probe.sent[0].id,
        jsonrpc: "2.0",
      }], "probe process answered");
    });

    await checks.check("client 2.x: lists the ten tools", async () => {
      const { tools } = await client.listTools(undefined, requestTimeout);
      expectEqual(tools.map((tool) => tool.name), expectedTools, "tool names");
    });

    await checks.check("client 2.x: a tool failure is a result with isError", async () => {
      const result = await client.callTool({ name: "stop_speaking", arguments: {} }, requestTimeout);
      expectEqual(resultText(result, true), notRunning, "text");
    });
  } finally {
    await client.close().catch(() => {});
    root.remove();
  }
}
