// kestrune-windows: the desktop windows of the Kestrune speech server, which
// starts this program with a socket on descriptor 3.
#include "Startup.hpp"

int main(int argc, char** argv) { return kestrune::windows::run(argc, argv); }
