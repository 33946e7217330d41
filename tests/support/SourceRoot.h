#pragma once
// The checkout the tests read their data from (resources/, the page folder).

#include <string>

namespace kestrilo::testing {

// KESTRILO_SOURCE_DIR when set (CTest sets it for every test), else the
// checkout this program was built from. The fallback matters where a test
// program is run without CTest's environment: by hand, and when CTest lists
// the tests of a program whose cases are read from a file.
std::string sourceRoot();

}  // namespace kestrilo::testing
