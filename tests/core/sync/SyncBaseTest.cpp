// Removing the settings sync's stored base never fails its caller.

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <functional>

#include "core/sync/SyncBase.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

struct DeleteCase {
    const char* name;
    std::function<std::filesystem::path(const testing::TemporaryFolder&)> arrange;  // gives the folder to pass
};
// Failures name the row, not its bytes.
void PrintTo(const DeleteCase& row, std::ostream* out) { *out << row.name; }

class SyncBaseDeleteTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(SyncBaseDeleteTest, LeavesNoBaseAndReturnsNormally) {
    testing::TemporaryFolder root;
    std::filesystem::path folder = GetParam().arrange(root);
    SyncBase::deleteFrom(folder);
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(folder / "sync-base.json", ignored));
    // Nothing else in the folder is touched, and nothing is logged there.
    if (std::filesystem::is_directory(folder, ignored)) {
        EXPECT_FALSE(std::filesystem::exists(folder / "diag.log"));
        if (std::filesystem::exists(folder / "settings.json")) {
            EXPECT_EQ(testing::readFile(folder / "settings.json"), "{}");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SyncBaseDeleteTest,
    ::testing::Values(
        DeleteCase{"storedBase",
                   [](const auto& root) {
                       testing::writeFile(root / "sync-base.json", R"({"schemaVersion":2})");
                       testing::writeFile(root / "settings.json", "{}");
                       return root.path();
                   }},
        DeleteCase{"noBase", [](const auto& root) { return root.path(); }},
        DeleteCase{"noFolder", [](const auto& root) { return root / "missing" / "data"; }},
        DeleteCase{"folderUnderAFile",
                   [](const auto& root) {
                       testing::writeFile(root / "file", "x");
                       return root / "file" / "data";
                   }},
        DeleteCase{"baseIsAFolder",
                   [](const auto& root) {
                       testing::writeFile(root / "sync-base.json" / "inner", "x");
                       return root.path();
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo
