// Runs both client suites against one built kestrune-mcp and ends with a single
// "N passed, M failed" line; exits non-zero on any failure.
// Usage: node run.mjs <path to kestrune-mcp>
import { resolve } from "node:path";

import { Checks } from "./harness.mjs";

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node run.mjs <kestrune-mcp>");
  process.exit(2);
}

const suites = [
  ["client 1.x suite", "./client.mjs"],
  ["client 2.x suite", "./v2/client.mjs"],
];

const checks = new Checks();
for (const [name, module] of suites) {
  try {
    const { run } = await import(module);
    await run(resolve(binary), checks);
  } catch (error) {
    checks.fail(name, error);
  }
}
console.log(checks.summary());
process.exit(checks.failed === 0 ? 0 : 1);
