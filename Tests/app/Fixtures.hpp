// The committed fixture books of the app's tests (Tests/app/data).
#pragma once

#include <string>

namespace kestrune::test {

inline std::string fixture(const std::string& name) { return std::string(KESTRUNE_APP_TEST_DATA) + "/" + name; }

}  // namespace kestrune::test
