#pragma once
// A test program's whole run with the diagnostic log on and its data folder in
// a private temporary folder: tests can read the lines that the code under
// test writes, and no test ever writes into the user's real data folder. The
// log's switch is fixed at its first use, so the environment is set before
// the first test runs; a test that reads the lines points KESTRILO_DATA at a
// folder of its own. Register it once per program with AddGlobalTestEnvironment.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {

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

}  // namespace kestrilo::testing
