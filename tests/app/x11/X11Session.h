#pragma once
// One X session for a test: its own Xvfb, the program's X11 desktop on it (on
// a manual clock), and a client that plays the application, the hardware and
// the window manager.

#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime/ManualClock.h"
#include "platform/sim/SimDesktop.h"
#include "platform/x11/X11Desktop.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::testing {

struct X11Session {
    XvfbServer server;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::SimDesktop sim{platform::SimDesktop::Options{.clock = clock, .trusted = true, .addressOpener = nullptr}};
    std::unique_ptr<platform::X11Desktop> desktop;
    std::unique_ptr<X11TestClient> client;

    // Answers whether everything is up; the test stops when it is not.
    [[nodiscard]] bool open() {
        if (!server.running()) return false;
        auto opened = platform::X11Desktop::open(
            {.display = server.display(), .clock = clock, .opener = &sim.workspace(), .menuBar = &sim.menuBar()});
        if (!opened) {
            ADD_FAILURE() << opened.error().message;
            return false;
        }
        desktop = std::move(*opened);
        client = std::make_unique<X11TestClient>(server.display());
        return client->connected();
    }
};

}  // namespace kestrilo::testing
