// Lays out a stand-in app folder: a copy of the helper with a shell script
// named Kestrune beside it, which the helper starts as its audiobook renderer
// (Kestrune --render-audiobook <book> <output> [--voice id] [--dramatize]).
import { chmodSync, copyFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// The book's file name picks the behaviour:
//   Quick.*  writes the output and exits 0 at once;
//   Broken.* prints an error line and exits 1 at once;
//   Long.*   prints progress, then runs for up to 30 s (until stopped);
//   others   print three progress lines in the first half second, write the
//            output after about 3.5 s and exit 0.
// SIGTERM ends it with status 3, as the app's renderer does when cancelled.
// Sleeps are short so that a stop never waits on an orphaned sleep holding the
// error stream open.
const script = `#!/bin/sh
trap 'echo "stopped: cancelled" >&2; exit 3' TERM
echo "$*" >> "$(dirname "$0")/renderer.log"
book=$2
output=$3
idle() {
  i=0
  while [ "$i" -lt "$1" ]; do sleep 0.1; i=$((i + 1)); done
}
case "$(basename "$book")" in
  Quick.*) printf 'm4b audio' > "$output"; exit 0 ;;
  Broken.*) echo "error: unsupported file" >&2; exit 1 ;;
esac
echo "Opening $(basename "$book")" >&2
sleep 0.1
echo "Chapter 1 | ch 1/2 50%" >&2
sleep 0.2
echo "Chapter 2 | ch 2/2 0%" >&2
sleep 0.2
echo "Chapter 2 | ch 2/2 50%" >&2
case "$(basename "$book")" in
  Long.*) idle 300 ;;
  *) idle 30 ;;
esac
echo "Chapter 2 | ch 2/2 100%" >&2
printf 'm4b audio' > "$output"
exit 0
`;

// Copies `binary` into `folder` and writes the renderer script beside it.
// Returns the copied helper's path and a reader of the renderer's argument log
// (one line per start, the arguments joined by spaces).
export function makeApp(binary, folder) {
  const helper = join(folder, "kestrune-mcp");
  copyFileSync(binary, helper);
  chmodSync(helper, 0o755);
  const renderer = join(folder, "Kestrune");
  writeFileSync(renderer, script);
  chmodSync(renderer, 0o755);
  const log = join(folder, "renderer.log");
  return {
    helper,
    starts: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
  };
}
