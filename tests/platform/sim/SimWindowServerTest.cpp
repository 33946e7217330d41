/*
 * Checks a window server that keeps windows and displays in memory. One set of windows is listed
 * under different option bits and reference windows, then the list is made to fail. The display
 * set is replaced on a living server, and the bounds of single displays and of the whole desktop
 * are read back from it.
 */
#include "platform/sim/SimWindowServer.h"

#include <gtest/gtest.h>

namespace kestrilo::platform {
namespace {

TEST(SimWindowServer, WindowListHonoursItsOptions) {
    SimWindowServer server;
    auto window = [](std::uint32_t number, std::optional<std::int64_t> pid, std::optional<Rect> bounds) {
        WindowInfo w;
        w.number = number;
        w.ownerPID = pid;
        w.layer = 0;
        w.bounds = bounds;
        return w;
    };
    WindowInfo game = window(1, 20, Rect{0, 0, 1512, 982});
    WindowInfo hidden = window(2, 20, Rect{0, 0, 10, 10});
    hidden.onScreen = false;
    WindowInfo desktop = window(3, 1, Rect{0, 0, 1512, 982});
    desktop.layer = -2147483624;
    desktop.desktopElement = true;
    // A missing owner and missing bounds must not drop a window from the list: number 4 is
    // expected in every case below.
    WindowInfo partial = window(4, std::nullopt, std::nullopt);
    server.setWindows({game, hidden, desktop, partial});

    struct Case {
        std::uint32_t options;
        std::uint32_t relativeTo;
        std::vector<std::uint32_t> numbers;
    };
    // Numbers are compared in order, and the order is the one given to setWindows. In the last
    // case the reference window is 2, so the windows after it come back, 3 and 4, without 2
    // itself.
    const std::vector<Case> cases = {
        {0, WindowServer::nullWindow, {1, 2, 3, 4}},
        {WindowServer::optionOnScreenOnly, WindowServer::nullWindow, {1, 3, 4}},
        {WindowServer::optionOnScreenOnly | WindowServer::optionExcludeDesktopElements, WindowServer::nullWindow, {1, 4}},
        {0, 2, {3, 4}},
    };
    for (const auto& c : cases) {
        auto list = server.windowList(c.options, c.relativeTo);
        ASSERT_TRUE(list.has_value());
        std::vector<std::uint32_t> numbers;
        for (const auto& w : *list) numbers.push_back(w.number);
        EXPECT_EQ(numbers, c.numbers) << "options " << c.options << " relative to " << c.relativeTo;
    }
    server.setWindowListFails(true);
    EXPECT_FALSE(server.windowList(17, 0).has_value());
    // Four cases and the failed call make 5: a read that fails is counted too.
    EXPECT_EQ(server.windowListReads(), 5);
}

TEST(SimWindowServer, DisplaysHaveBoundsAndUnknownOnesAreEmpty) {
    SimWindowServer server;
    EXPECT_EQ(server.activeDisplays(), std::vector<WindowServer::DisplayID>{1});
    EXPECT_EQ(server.displayBounds(1), (Rect{0, 0, 1512, 982}));
    server.setDisplays({{1, Rect{0, 0, 1512, 982.5}}, {7, Rect{1512, -200, 1920, 1080}}});
    EXPECT_EQ(server.activeDisplays(), (std::vector<WindowServer::DisplayID>{1, 7}));
    EXPECT_EQ(server.displayBounds(7), (Rect{1512, -200, 1920, 1080}));
    EXPECT_EQ(server.displayBounds(3), Rect{});
    // The union of both displays: x runs from 0 to 1512 + 1920 = 3432. The second display ends at
    // y = -200 + 1080 = 880, above the first one's 982.5, so the height is 982.5 + 200 = 1182.5.
    EXPECT_EQ(server.desktopBounds(), (Rect{0, -200, 3432, 1182.5}));
}

}  // namespace
}  // namespace kestrilo::platform
