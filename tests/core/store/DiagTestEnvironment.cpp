// Every run of core_tests has the diagnostic log on and a private data folder;
// the other values of the log's switch are tested in child processes.
#include "tests/support/DiagTestEnvironment.h"

namespace {

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new kestrilo::testing::DiagTestEnvironment);

}  // namespace
