// The per-user folders and the data folder, from the environment.

#include <gtest/gtest.h>

#include <ostream>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/store/Locations.h"
#include "core/store/SettingsStore.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using testing::ScopedEnvironment;

// Compares the folders that Locations and SettingsStore derive from environment variables with
// expected paths. The tests set HOME, the XDG variables and KESTRILO_DATA for a scope, call the
// code, and compare the results as paths. Where the outcome depends on the machine, the
// expectation is computed at run time: this helper reads a user's home from the password database
// and gives an empty string if there is no entry, and the working directory serves for relative
// values.
std::string passwordHome(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

struct FolderCase {
    const char* name;
    // No value means the variable is unset, while "" means it is set but empty; the table has rows
    // for both.
    std::optional<std::string> xdgData, xdgCache, home;
    std::string applicationSupport, caches;  // "<passwd>" stands for the user's home in the password database
};
// Failures name the row, not its bytes.
void PrintTo(const FolderCase& row, std::ostream* out) { *out << row.name; }

class LocationsFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LocationsFolderTest, FromTheEnvironment) {
    const FolderCase& c = GetParam();
    // All three are replaced in every row, so the values of the user running the tests cannot leak
    // into a result.
    ScopedEnvironment data{"XDG_DATA_HOME", c.xdgData}, cache{"XDG_CACHE_HOME", c.xdgCache}, home{"HOME", c.home};
    auto expand = [](std::string s) {
        // The marker is 8 characters long, so with a home of /home/b "<passwd>/.cache" becomes
        // "/home/b/.cache".
        if (s.starts_with("<passwd>")) s.replace(0, 8, passwordHome(::getuid()));
        return std::filesystem::path(s);
    };
    EXPECT_EQ(Locations::applicationSupport(), expand(c.applicationSupport));
    EXPECT_EQ(Locations::caches(), expand(c.caches));
}

// The rows give the order of precedence: an absolute XDG value wins, an empty or relative one
// falls back to HOME, and an unset or empty HOME falls back to the password database.
INSTANTIATE_TEST_SUITE_P(
    Environments, LocationsFolderTest,
    ::testing::Values(
        FolderCase{"xdgFolders", "/x/data", "/x/cache", "/home/a", "/x/data", "/x/cache"},
        FolderCase{"homeOnly", std::nullopt, std::nullopt, "/home/a", "/home/a/.local/share", "/home/a/.cache"},
        FolderCase{"emptyXdg", "", "", "/home/a", "/home/a/.local/share", "/home/a/.cache"},
        FolderCase{"relativeXdgIsIgnored", "data", "rel/cache", "/home/a", "/home/a/.local/share", "/home/a/.cache"},
        FolderCase{"noHome", std::nullopt, std::nullopt, std::nullopt, "<passwd>/.local/share", "<passwd>/.cache"},
        FolderCase{"emptyHome", std::nullopt, std::nullopt, "", "<passwd>/.local/share", "<passwd>/.cache"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocationsTest, TildeExpansion) {
    ScopedEnvironment home{"HOME", "/home/a"};
    // Root's home differs between systems, so it is looked up instead of written down.
    std::string rootHome = passwordHome(0);
    struct Row {
        const char* path;
        std::string expanded;
    };
    // Only a tilde at the very start expands, and an unknown user's name leaves the path as it
    // was. The "~/" row also fixes the missing trailing slash, because "/home/a/" and "/home/a"
    // are unequal as paths.
    for (const Row& row : std::initializer_list<Row>{
             {"~", "/home/a"},
             {"~/", "/home/a"},
             {"~/Sandbox/data", "/home/a/Sandbox/data"},
             {"~root", rootHome},
             {"~root/x", rootHome + "/x"},
             {"~no-such-user-of-kestrilo/x", "~no-such-user-of-kestrilo/x"},
             {"data/~/x", "data/~/x"},
             {"/abs/~", "/abs/~"},
             {"", ""},
         })
        EXPECT_EQ(Locations::expandingTilde(row.path), std::filesystem::path(row.expanded)) << row.path;
}

class DataDirectoryTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    ScopedEnvironment home{"HOME", (root / "home").string()};
    // Unset so that the application support folder follows from the HOME above it, which itself
    // needs the temporary root.
    ScopedEnvironment xdg{"XDG_DATA_HOME", std::nullopt};
};

TEST_F(DataDirectoryTest, SandboxFolderOrKestriloInApplicationSupport) {
    // A relative KESTRILO_DATA is expected to resolve against the working directory, so "rel/data"
    // becomes cwd / "rel/data".
    auto cwd = std::filesystem::current_path();
    struct Row {
        std::optional<std::string> variable;
        std::filesystem::path folder;
    };
    for (const Row& row : std::initializer_list<Row>{
             {std::nullopt, root / "home" / ".local/share/Kestrilo"},
             {"", root / "home" / ".local/share/Kestrilo"},
             {"/srv/sandbox", "/srv/sandbox"},
             {"~/Sandbox", root / "home" / "Sandbox"},
             {"rel/data", cwd / "rel/data"},
         }) {
        // Lives for one row, so a value cannot carry over into the next.
        ScopedEnvironment data{"KESTRILO_DATA", row.variable};
        EXPECT_EQ(SettingsStore::dataDirectory(), row.folder) << row.variable.value_or("<unset>");
    }
}

TEST_F(DataDirectoryTest, ReadAnewOnEveryCallAndNeverCreated) {
    ScopedEnvironment data{"KESTRILO_DATA", (root / "first").string()};
    EXPECT_EQ(SettingsStore::dataDirectory(), root / "first");
    ::setenv("KESTRILO_DATA", (root / "second").c_str(), 1);
    // Nothing but the environment changed since the previous call, so a value remembered from that
    // call would fail here.
    EXPECT_EQ(SettingsStore::dataDirectory(), root / "second");
    ::unsetenv("KESTRILO_DATA");
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    // With KESTRILO_DATA gone the lookup falls through to XDG_DATA_HOME, where the "Kestrilo"
    // subfolder is added; a folder named by KESTRILO_DATA gets none.
    EXPECT_EQ(SettingsStore::dataDirectory(), root / "xdg" / "Kestrilo");
    // Asking for the path must not create it.
    EXPECT_FALSE(std::filesystem::exists(root / "first"));
    EXPECT_FALSE(std::filesystem::exists(root / "second"));
    EXPECT_FALSE(std::filesystem::exists(root / "xdg"));
}

}  // namespace
}  // namespace kestrilo
