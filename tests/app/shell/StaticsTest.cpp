// What a process is started as: sandbox, hooks, notification names, version
// and whether it is the installed copy.

#include <gtest/gtest.h>

#include "app/shell/AppDelegate.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

using Statics = AppDelegate::Statics;

// One table row: the two values handed to make, then what it must answer. A nullopt means the
// variable is not set at all, which the trace prints as <unset>.
struct SandboxCase {
    std::optional<std::string> data, hooks;
    bool sandboxed, hooksInSandbox;
    std::string show, preview;
};

// The two switches are independent: the sandbox follows data, and the hooks follow their own
// value, which counts only when it is exactly "1". So "true" and " 1" leave the hooks off even in
// a sandbox. Both notification names gain ".sandbox" with the data folder, whatever the hooks say.
TEST(Statics, SandboxAndHooksComeFromTheEnvironmentExactly) {
    const std::string show = "com.mavendel.kestrilo.show", preview = "com.mavendel.kestrilo.preview-battery-alert";
    for (const auto& c : std::vector<SandboxCase>{
             {std::nullopt, std::nullopt, false, false, show, preview},
             {"", "1", false, true, show, preview},
             {"~/k", std::nullopt, true, false, show + ".sandbox", preview + ".sandbox"},
             {"/tmp/k", "1", true, true, show + ".sandbox", preview + ".sandbox"},
             {"/tmp/k", "true", true, false, show + ".sandbox", preview + ".sandbox"},
             {"/tmp/k", " 1", true, false, show + ".sandbox", preview + ".sandbox"},
         }) {
        SCOPED_TRACE(c.data.value_or("<unset>") + " / " + c.hooks.value_or("<unset>"));
        auto statics = Statics::make(c.data, c.hooks, {"Kestrilo"}, std::nullopt);
        EXPECT_EQ(statics.sandboxed, c.sandboxed);
        EXPECT_EQ(statics.hooksInSandbox, c.hooksInSandbox);
        EXPECT_EQ(statics.showNotification, c.show);
        EXPECT_EQ(statics.previewBatteryAlertNotification, c.preview);
        EXPECT_EQ(statics.version, "0.0.0") << "no bundle";
        EXPECT_FALSE(statics.installed);
    }
    // "--background" stands at index 0, where a program path would be, and is still found. The
    // preview argument has "=1" appended, so a prefix match would wrongly accept it.
    auto arguments = Statics::make(std::nullopt, std::nullopt, {"--background", "x", "--preview-battery-alert=1"},
                                   std::nullopt);
    EXPECT_TRUE(arguments.background) << "the program path counts too";
    EXPECT_FALSE(arguments.previewRequested) << "only the exact argument";
}

// The files must be written before canonical is called, because it fails on a path that does not
// exist. It also resolves links, so an app written below "home" is looked up below "real-home".
std::optional<platform::Bundle> bundleAt(const std::filesystem::path& app, const std::string& info) {
    writeFile(app / "Contents" / "MacOS" / "Kestrilo", "");
    writeFile(app / "Contents" / "Info.plist", info);
    return platform::Bundle::containing(std::filesystem::canonical(app) / "Contents" / "MacOS" / "Kestrilo");
}

// HOME keeps the linked spelling while the bundle has the resolved one, so comparing
// ".../home/Applications" with ".../real-home/Applications" as text would miss the installed copy.
TEST(Statics, TheInstalledCopyIsFoundThroughALinkedHomeFolder) {
    TemporaryFolder root;
    const auto real = root.path() / "real-home";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, root.path() / "home");
    ScopedEnvironment home("HOME", (root.path() / "home").string());
    const std::string info = R"(<plist><dict><key>CFBundleShortVersionString</key><string>2.0.1</string></dict></plist>)";

    // The kernel names the running program by its resolved path.
    auto installed = bundleAt(root.path() / "home" / "Applications" / "Kestrilo.app", info);
    auto statics = Statics::make(std::nullopt, std::nullopt, {"Kestrilo"}, installed);
    EXPECT_TRUE(statics.installed) << installed->path();
    EXPECT_EQ(statics.version, "2.0.1");

    // This bundle differs in two ways: its folder makes it not installed, and its version is an
    // integer, which gives the same "0.0.0" as having no bundle.
    auto elsewhere = bundleAt(root.path() / "Downloads" / "Kestrilo.app",
                              R"(<plist><dict><key>CFBundleShortVersionString</key><integer>2</integer></dict></plist>)");
    statics = Statics::make(std::nullopt, std::nullopt, {"Kestrilo"}, elsewhere);
    EXPECT_FALSE(statics.installed);
    EXPECT_EQ(statics.version, "0.0.0") << "a version that is no text";
}

}  // namespace
}  // namespace kestrilo::testing
