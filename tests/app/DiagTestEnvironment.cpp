// Every run of app_tests has the diagnostic log on and its data folder in a
// private temporary folder, as core_tests do: the log's switch is fixed at its
// first use, so it is set before the first test runs. A test that reads the
// lines points KESTRILO_DATA at a folder of its own.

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
