// Every run of core_tests has the diagnostic log on and its data folder in a
// private temporary folder: tests can read the lines that the code under test
// writes, and no test ever writes into the user's real data folder. The log's
// switch is fixed at its first use, so it is set before the first test runs;
// what the other switch values do is tested in child processes.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

class DiagTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<TemporaryFolder>();
        ::setenv("KESTRILO_DIAG", "1", 1);
        ::setenv("KESTRILO_DATA", (root_->path() / "data").c_str(), 1);
    }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<TemporaryFolder> root_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new DiagTestEnvironment);

}  // namespace
}  // namespace kestrilo::testing
