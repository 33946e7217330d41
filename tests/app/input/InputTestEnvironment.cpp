// app_tests run with the diagnostic log on and the data folder in a private
// temporary folder, so that tests can read the lines the code under test
// writes and nothing reaches the user's real data folder. The log's switch is
// fixed at its first use, so it is set before the first test runs. Another
// environment of this program may already have chosen the data folder; it is
// then left as it is.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

class InputTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("KESTRILO_DIAG", "1", 1);
        const char* data = std::getenv("KESTRILO_DATA");
        if (data && *data) return;
        root_ = std::make_unique<TemporaryFolder>();
        ::setenv("KESTRILO_DATA", (root_->path() / "data").c_str(), 1);
    }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<TemporaryFolder> root_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new InputTestEnvironment);

}  // namespace
}  // namespace kestrilo::testing
