#include "platform/posix/FolderChain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;

// Where the walk up stops and what it passes over: the folders between the
// folder and the top count, those above the top do not, a top reached
// through a link is the folder it leads to, and a folder outside the top is
// judged the whole way up.
TEST(FolderChain, JudgesEachFolderFromTheFolderUpToTheTop) {
    TemporaryFolder root;
    const fs::path shared = root / "shared";  // writable by others, above the home
    const fs::path home = shared / "home";
    fs::create_directories(home / "cache");
    fs::permissions(shared, fs::perms::all);
    fs::permissions(home, fs::perms::owner_all);
    fs::create_directory_symlink(home, root / "home-link");

    struct Case {
        const char* name;
        fs::path folder;
        fs::path top;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {"inside the top, a part still missing", home / "cache" / "a" / "b", home, std::nullopt},
        {"the top reached through a link", root / "home-link" / "cache", root / "home-link", std::nullopt},
        {"the folder itself a link", root / "home-link", root / "home-link",
         (root / "home-link").string() + " is a link"},
        {"outside the top, judged up to the root", home / "cache", root / "elsewhere",
         shared.string() + ", above " + (home / "cache").string() + ", is writable by other users (mode 0777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::FolderChain::problem(c.folder, c.top), c.problem);
    }
    fs::permissions(shared, fs::perms::owner_all);
}

}  // namespace
}  // namespace kestrilo::testing
