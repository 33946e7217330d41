#include "platform/DesktopChoice.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrilo::platform {
namespace {

using Desktop = DesktopChoice::Desktop;
using Hid = DesktopChoice::Hid;

// One row of the table. Only one start line is looked for per row, so an environment with two
// lines worth checking appears twice, as the one without a display does.
struct Case {
    const char* what;
    // Filled by position: desktop name, HID name, sandbox folder, X display, Wayland display. Each
    // position takes a string or none, so two swapped values still compile and quietly test
    // something else.
    DesktopChoice::Environment environment;
    bool serverAnswers;
    Desktop desktop;
    Hid hid;
    const char* lineContaining;  // one of the start lines holds this
};

// An unset variable, as distinct from an empty one, which has rows of its own. It must stay above
// kCases, which copies it while the globals of this file are initialised in order.
const auto none = std::optional<std::string>{};

// A known desktop name outranks the sandbox, and the sandbox outranks the displays found. With
// "x11", "/tmp/k" and ":3" the desktop is x11, yet the mice stay virtual until "hidraw" is named
// too. With ":1" beside "wayland-0" an answering server gives x11 and a silent one gives wayland.
const Case kCases[] = {
    {"normal instance with a display", {none, none, none, ":3", none}, true, Desktop::x11, Hid::hidraw,
     "start: desktop x11 on :3"},
    {"the real devices can be swapped for the virtual ones", {none, "sim", none, ":3", none}, true, Desktop::x11,
     Hid::virtualDevices, "start: HID backend virtual"},
    // Without a desktop to use the simulated one stands in, but never for the
    // user's mice.
    {"a display whose server does not answer", {none, none, none, ":3", none}, false, Desktop::simulated,
     Hid::hidraw, "does not answer"},
    {"no display at all", {none, none, none, none, none}, true, Desktop::simulated, Hid::hidraw,
     "start: desktop simulated (no display)"},
    {"no display, and the real mice", {none, none, none, none, none}, true, Desktop::simulated, Hid::hidraw,
     "start: HID backend hidraw"},
    {"an empty DISPLAY is no display", {none, none, none, "", none}, true, Desktop::simulated, Hid::hidraw,
     "(no display)"},
    {"sandbox instance stays simulated", {none, none, "/tmp/k", ":3", none}, true, Desktop::simulated,
     Hid::virtualDevices, "(sandbox instance)"},
    {"sandbox instance asking for X11", {"x11", none, "/tmp/k", ":3", none}, true, Desktop::x11,
     Hid::virtualDevices, "KESTRILO_DESKTOP=x11"},
    {"sandbox instance asking for X11 and the real mice", {"x11", "hidraw", "/tmp/k", ":3", none}, true,
     Desktop::x11, Hid::hidraw, "start: HID backend hidraw"},
    {"X11 asked for without a server", {"x11", none, none, ":3", none}, false, Desktop::simulated,
     Hid::hidraw, "does not answer"},
    {"simulated asked for with a display", {"sim", none, none, ":3", none}, true, Desktop::simulated,
     Hid::hidraw, "KESTRILO_DESKTOP=sim"},
    {"simulated and its virtual mice asked for", {"sim", "sim", none, ":3", none}, true, Desktop::simulated,
     Hid::virtualDevices, "start: HID backend virtual"},
    {"hidraw on the simulated desktop", {"sim", "hidraw", none, ":3", none}, true, Desktop::simulated,
     Hid::hidraw, "start: HID backend hidraw"},
    {"an unknown desktop name counts as unset", {"wayland", none, none, ":3", none}, true, Desktop::x11,
     Hid::hidraw, "ignoring KESTRILO_DESKTOP"},
    {"an unknown HID name counts as unset", {none, "usb", none, none, none}, true, Desktop::simulated,
     Hid::hidraw, "ignoring KESTRILO_HID"},
    // A Wayland session's mice and session bus are real; the simulated
    // desktop stands in only for the input and windows Wayland keeps to itself.
    {"Wayland without an X server", {none, none, none, none, "wayland-0"}, true, Desktop::wayland, Hid::hidraw,
     "start: desktop wayland on wayland-0 (no X server)"},
    {"Wayland says what its gestures cannot reach", {none, none, none, none, "wayland-0"}, true, Desktop::wayland,
     Hid::hidraw, "their key actions and clicks reach no Wayland window"},
    {"Wayland whose DISPLAY does not answer", {none, none, none, ":1", "wayland-0"}, false, Desktop::wayland,
     Hid::hidraw, "(the X server at :1 does not answer)"},
    {"X11 asked for in Wayland without an X server", {"x11", none, none, none, "wayland-0"}, true,
     Desktop::wayland, Hid::hidraw, "KESTRILO_DESKTOP=x11 without DISPLAY"},
    {"Wayland with the virtual mice asked for", {none, "sim", none, none, "wayland-0"}, true, Desktop::wayland,
     Hid::virtualDevices, "start: HID backend virtual"},
    {"the simulated desktop asked for in Wayland", {"sim", none, none, none, "wayland-0"}, true,
     Desktop::simulated, Hid::hidraw, "KESTRILO_DESKTOP=sim"},
    {"a sandbox instance in Wayland stays simulated", {none, none, "/tmp/k", none, "wayland-0"}, true,
     Desktop::simulated, Hid::virtualDevices, "(sandbox instance)"},
    {"an empty WAYLAND_DISPLAY is no Wayland session", {none, none, none, none, ""}, true, Desktop::simulated,
     Hid::hidraw, "(no display)"},
    {"Wayland with XWayland", {none, none, none, ":1", "wayland-0"}, true, Desktop::x11, Hid::hidraw,
     "(XWayland: X11 applications only)"},
};

TEST(DesktopChoice, FollowsTheEnvironmentAndTheServersAnswer) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> asked;
        const auto choice = DesktopChoice::decide(c.environment, [&](const std::string& display) {
            asked.push_back(display);
            return c.serverAnswers;
        });
        EXPECT_EQ(choice.desktop, c.desktop);
        EXPECT_EQ(choice.hid, c.hid);
        // A display is handed on for x11 alone: the sandbox row with ":3" set must come back
        // without one.
        EXPECT_EQ(choice.display.has_value(), c.desktop == Desktop::x11);
        if (choice.display) EXPECT_EQ(*choice.display, *c.environment.display);
        // An upper bound, not an exact count, because a sandbox or simulated run asks nothing.
        EXPECT_LE(asked.size(), 1u) << "the server is asked at most once";
        // Any position will do here; the order of the lines is checked in the next test.
        EXPECT_TRUE(std::ranges::any_of(choice.startLines, [&](const std::string& line) {
            return line.find(c.lineContaining) != std::string::npos;
        })) << ::testing::PrintToString(choice.startLines);
    }
}

TEST(DesktopChoice, StartLinesNameTheDesktopAndTheHidBackendLast) {
    const auto choice = DesktopChoice::decide({none, none, none, ":7", none}, [](const std::string&) { return true; });
    // Has to stop the test: with a single line, size() - 2 would wrap round to a huge index.
    ASSERT_GE(choice.startLines.size(), 2u);
    EXPECT_EQ(choice.startLines[choice.startLines.size() - 2], "start: desktop x11 on :7");
    EXPECT_EQ(choice.startLines.back(), "start: HID backend hidraw");
}

TEST(DesktopChoice, OnlyTheX11DesktopAndAWaylandSessionUseTheSessionBus) {
    const auto yes = [](const std::string&) { return true; };
    EXPECT_TRUE(DesktopChoice::decide({none, none, none, ":3", none}, yes).usesSessionBus());
    EXPECT_TRUE(DesktopChoice::decide({none, none, none, none, "wayland-0"}, yes).usesSessionBus());
    // WAYLAND_DISPLAY is set here as in the line above, but the sandbox makes the desktop
    // simulated. The answer follows the desktop chosen, not the variables found.
    EXPECT_FALSE(DesktopChoice::decide({none, none, "/tmp/k", none, "wayland-0"}, yes).usesSessionBus());
    EXPECT_FALSE(DesktopChoice::decide({none, none, none, none, none}, yes).usesSessionBus());
}

TEST(DesktopChoice, ASandboxOrSimulatedRunNeverAsksTheServer) {
    int asked = 0;
    // The comma counts the call and then answers true. Both environments below name ":3", so there
    // is a server to ask, and the count stays 0 only if decide settles the matter first.
    const auto reachable = [&](const std::string&) { return ++asked, true; };
    (void)DesktopChoice::decide({none, none, "/tmp/k", ":3", none}, reachable);
    (void)DesktopChoice::decide({"sim", none, none, ":3", none}, reachable);
    EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace kestrilo::platform
