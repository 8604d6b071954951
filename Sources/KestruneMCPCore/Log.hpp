// The two output channels: protocol lines on stdout, diagnostics on stderr.
#pragma once

#include <string_view>

namespace kestrune {

/// Writes whole lines to standard output. One process-wide lock (created on
/// first use) makes each line atomic; write errors are ignored.
namespace StdoutWriter {
/// Writes `line` + "\n" and flushes, under the writer's lock.
void write(std::string_view line);
}  // namespace StdoutWriter

/// Writes "kestrune-mcp: " + message + "\n" to standard error in one write.
void log(std::string_view message);

}  // namespace kestrune
