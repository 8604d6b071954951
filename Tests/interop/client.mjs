// Drives kestrune-mcp with the reference MCP client over stdio and checks the
// handshake, the tool list and the shape of tool results and errors.
// Usage: node client.mjs <path to kestrune-mcp>
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";

const expectedTools = [
  "speak", "stop_speaking", "read_in_reader", "queue_speech", "list_profiles",
  "list_voices", "save_audio", "create_audiobook", "audiobook_status", "cancel_audiobook",
];

let passed = 0;
let failed = 0;

async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok   ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`FAIL ${name}: ${error?.stack ?? error}`);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node client.mjs <kestrune-mcp>");
  process.exit(2);
}

// A home of its own: no discovery file, so no real app is ever reached.
const home = mkdtempSync(join(tmpdir(), "kestrune-interop-"));
const transport = new StdioClientTransport({
  command: resolve(binary),
  args: [],
  env: { ...getDefaultEnvironment(), HOME: home, XDG_DATA_HOME: join(home, ".local/share") },
  stderr: "pipe",
});
const client = new Client({ name: "kestrune-interop", version: "1.0.0" });

try {
  await check("initialize", async () => {
    await client.connect(transport);
    const info = client.getServerVersion();
    expect(info?.name === "kestrune", `server name ${JSON.stringify(info)}`);
    expect(info?.version === "1.15.0", `server version ${JSON.stringify(info)}`);
    expect(client.getServerCapabilities()?.tools !== undefined, "tools capability");
    expect(typeof client.getInstructions() === "string" && client.getInstructions().length > 0, "instructions");
  });

  await check("ping", async () => {
    const result = await client.ping();
    expect(result && Object.keys(result).length === 0, `ping result ${JSON.stringify(result)}`);
  });

  await check("tools/list has exactly the ten tools", async () => {
    const { tools } = await client.listTools();
    const names = tools.map((tool) => tool.name);
    expect(names.length === 10, `got ${names.length} tools: ${names.join(", ")}`);
    expect(JSON.stringify(names) === JSON.stringify(expectedTools), `names ${names.join(", ")}`);
    for (const tool of tools) {
      expect(tool.inputSchema?.type === "object", `${tool.name} input schema`);
      expect(typeof tool.description === "string" && tool.description.length > 0, `${tool.name} description`);
    }
  });

  await check("a tool failure is a result with isError", async () => {
    const result = await client.callTool({ name: "list_voices", arguments: {} });
    expect(result.isError === true, `isError ${JSON.stringify(result)}`);
    expect(result.content.length === 1 && result.content[0].type === "text", `content ${JSON.stringify(result)}`);
    expect(result.content[0].text.includes("not running"), `text ${result.content[0].text}`);
  });

  await check("an unknown tool is a protocol error", async () => {
    let error;
    try {
      await client.callTool({ name: "say_hello", arguments: {} });
    } catch (caught) {
      error = caught;
    }
    expect(error !== undefined, "no error thrown");
    expect(error.code === -32602, `code ${error.code}`);
    expect(String(error.message).includes("Unknown tool: say_hello"), `message ${error.message}`);
  });
} finally {
  await client.close().catch(() => {});
  rmSync(home, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
