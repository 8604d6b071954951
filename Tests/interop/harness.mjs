// Check bookkeeping and waiting helpers shared by the interop suites.
// Only Node built-ins here: the suites live in separate package folders,
// each with its own client library.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { isDeepStrictEqual } from "node:util";

// Counts named checks and prints "ok <name>" or "FAIL <name>: <why>" for each.
export class Checks {
  passed = 0;
  failed = 0;

  async check(name, body) {
    try {
      await body();
      this.passed += 1;
      console.log(`ok ${name}`);
    } catch (error) {
      this.fail(name, error);
    }
  }

  fail(name, error) {
    this.failed += 1;
    console.log(`FAIL ${name}: ${error?.stack ?? error}`);
  }

  summary() {
    return `${this.passed} passed, ${this.failed} failed`;
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// Deep equality that prints both sides, so a wrong text shows in full.
export function expectEqual(actual, want, what) {
  if (!isDeepStrictEqual(actual, want)) {
    throw new Error(`${what}:\n  got  ${JSON.stringify(actual)}\n  want ${JSON.stringify(want)}`);
  }
}

// Polls `condition` until it returns a truthy value (which is returned) or the
// deadline passes. Every wait in the suites goes through here or through a
// request time-out, so nothing can hang the run.
export async function waitUntil(condition, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

// The sanitizer settings of this environment, passed on to the helper, whose
// environment the clients otherwise reduce to a few safe variables.
export function sanitizerEnvironment() {
  return Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => /^(ASAN|UBSAN|TSAN|LSAN)_OPTIONS$/.test(name)));
}

// A temporary folder that the caller removes with the returned `remove`.
export function temporaryFolder(prefix) {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

// The tool result's single text, after checking the result's shape.
export function resultText(result, wantError) {
  expect(Array.isArray(result?.content) && result.content.length === 1, `content ${JSON.stringify(result)}`);
  expect(result.content[0].type === "text", `content type ${JSON.stringify(result.content[0])}`);
  expect(result.isError === wantError, `isError ${result.isError}, want ${wantError}: ${result.content[0].text}`);
  return result.content[0].text;
}
