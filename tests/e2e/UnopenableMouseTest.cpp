// A real receiver whose hidraw node the user may not open: the program,
// running over a fake /sys and /dev (KESTRILO_HIDRAW_ROOT) with the virtual
// Bolt receiver's node at mode 000, says so on standard error once and in
// its log every time, with the node, the reason and the udev rule, the log
// being off or not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/SimHidraw.h"
#include "platform/sim/hid/SimHid.h"
#include "tests/e2e/AppProcess.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

TEST(UnopenableMouse, IsSaidOnceOnStandardErrorAndEveryTimeInTheLogWithTheRule) {
    // The Bolt receiver alone, laid out as the kernel shows it.
    auto hid = platform::sim::SimHid::create();
    ASSERT_TRUE(hid->loadScenarioFile(std::string(KESTRILO_SOURCE_DIR) + "/resources/sim/devices.json"));
    for (const char* other : {"bolt-keyboard", "lightspeed", "lightspeed-2", "unifying", "nano", "g502", "anywhere",
                              "k380", "deathadder"})
        (void)hid->unplug(other);  // some start unplugged
    TemporaryFolder devices;
    auto mirror = platform::SimHidraw::create(hid, devices.path());
    mirror->flush();
    std::vector<fs::path> nodes;
    for (const auto& entry : fs::directory_iterator(mirror->devRoot())) nodes.push_back(entry.path());
    ASSERT_EQ(nodes.size(), 1u);
    const fs::path node = nodes.front();
    ASSERT_EQ(::chmod(node.c_str(), 0), 0);

    AppWorld world;
    std::map<std::string, std::string> environment = {{"KESTRILO_DESKTOP", "sim"},
                                                      {"KESTRILO_HID", "hidraw"},
                                                      {"KESTRILO_HIDRAW_ROOT", devices.path().string()},
                                                      {"KESTRILO_DIAG", "0"}};
    // Root opens any node whatever its mode: the program runs without the
    // capabilities that override file permissions, as a user's does.
    std::vector<std::string> arguments = {"--background"};
    fs::path executable = KESTRILO_APP;
    if (::geteuid() == 0) {
        auto launch = withoutPermissionOverride(arguments);
        if (!launch) GTEST_SKIP() << "root opens any node whatever its mode, and no setpriv";
        executable = launch->executable;
        arguments = launch->arguments;
    }
    AppProcess app(world, arguments, true, environment, executable);

    const std::string said = "Kestrilo: cannot open " + node.string() + " (";
    ASSERT_TRUE(AppProcess::until([&] { return occurrences(app.errorOutput(), said) == 1 || app.exitStatus(); }))
        << app.errorOutput();
    const std::string errors = app.errorOutput();
    EXPECT_THAT(errors, HasSubstr(said));
    EXPECT_THAT(errors, HasSubstr("): Permission denied, this user may not read and write it; install the udev rule "
                                  "70-kestrilo.rules ("));
    EXPECT_THAT(errors, HasSubstr("/Contents/Resources/linux/70-kestrilo.rules /etc/udev/rules.d/ && sudo udevadm "
                                  "control --reload && sudo udevadm trigger --subsystem-match=hidraw"));
    const auto refusals = [&] {
        const auto lines = app.log();
        return std::ranges::count_if(lines, [&](const std::string& line) {
            return line.starts_with("mouse: cannot open " + node.string()) && line.find("70-kestrilo.rules") != std::string::npos;
        });
    };
    EXPECT_EQ(refusals(), 1);
    // With the log off, that is all it holds.
    EXPECT_EQ(app.log().size(), 1u);

    // udev touching the node's permissions again: tried again and refused
    // again, logged again, said on standard error no more.
    ASSERT_EQ(::chmod(node.c_str(), 0), 0);
    EXPECT_TRUE(AppProcess::until([&] { return refusals() == 2; }));
    EXPECT_EQ(occurrences(app.errorOutput(), said), 1u);
    EXPECT_FALSE(app.exitStatus());
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
