/*
 * Finds the checkout for test data; a variable set but empty counts as unset.
 */
#include "tests/support/SourceRoot.h"

#include <cstdlib>

namespace kestrilo::testing {

std::string sourceRoot() {
    if (const char* root = std::getenv("KESTRILO_SOURCE_DIR"); root && *root) return root;
    return KESTRILO_BUILT_FROM;
}

}  // namespace kestrilo::testing
