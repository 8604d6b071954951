// From the command line to a running main loop, or to the one line that says
// why no window can be opened.
#pragma once

namespace kestrune::windows {

/// Runs the program; returns its exit status.
int run(int argc, char** argv);

}  // namespace kestrune::windows
