// The X11 event tap on a real X server, on its own: a press whose answer
// does not come in time is given up on as the system gives up on a slow tap.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/runtime/ManualClock.h"
#include "platform/x11/X11EventTap.h"
#include "platform/x11/X11Input.h"
#include "tests/support/LoopThread.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::platform {
namespace {

using testing::X11TestClient;

// For what another thread does at a moment of its own; the limit only ends a broken test.
bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<std::string> buttonsAt(X11TestClient& client, std::size_t count) {
    std::vector<std::string> out;
    for (const auto& e : client.waitForEvents(count)) out.push_back(testing::describe(e));
    return out;
}

TEST(X11EventTapTimeout, AnUnansweredPressIsReplayedAndTheTapDisabled) {
    testing::XvfbServer server;
    ASSERT_TRUE(server.running());
    X11TestClient client(server.display());
    ASSERT_TRUE(client.connected());
    client.openWindow(100, 100, 400, 300);

    auto clock = std::make_shared<ManualClock>();
    testing::LoopThread service("service", clock);
    testing::LoopThread input("input", clock);
    auto opened = X11Input::open(server.display(), service.loop(), clock);
    ASSERT_TRUE(opened) << opened.error().message;

    std::promise<void> letGo;
    auto held = letGo.get_future().share();
    std::atomic<bool> waiting{false};
    std::mutex lock;
    std::vector<InputEventType> seen;
    const EventMask mask = eventMaskBit(InputEventType::otherMouseDown) | eventMaskBit(InputEventType::otherMouseUp);
    auto tap = (*opened)->createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                    EventTap::Options::defaultFilter, mask,
                                    [&](const InputEvent& event) -> std::optional<InputEvent> {
                                        {
                                            std::lock_guard guard(lock);
                                            seen.push_back(event.type);
                                        }
                                        if (event.type == InputEventType::otherMouseDown &&
                                            event.field(EventField::mouseEventButtonNumber) == 3) {
                                            waiting = true;
                                            held.wait();  // the input thread is stuck
                                        }
                                        return std::nullopt;
                                    });
    ASSERT_TRUE(tap);
    (*tap)->attach(input.loop());
    input.sync();

    client.pressButton(8);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    EXPECT_EQ(client.events().size(), 0u) << "the pointer waits for the answer";
    clock->advance(X11EventTap::timeout);
    EXPECT_EQ(buttonsAt(client, 1), std::vector<std::string>{"press 8"});
    EXPECT_FALSE((*tap)->isEnabled());
    letGo.set_value();  // the late answer (swallow) is lost
    input.sync();
    input.sync();
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(seen, (std::vector<InputEventType>{InputEventType::otherMouseDown,
                                                     InputEventType::tapDisabledByTimeout}));
    }
    client.releaseButton(8);
    EXPECT_EQ(buttonsAt(client, 2), (std::vector<std::string>{"press 8", "release 8"}));

    // Enabled again, a prompt answer keeps the press however long it is held.
    (*tap)->setEnabled(true);
    input.sync();
    client.clearEvents();
    client.pressButton(9);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return seen.size() == 3;
    }));
    clock->advance(2 * X11EventTap::timeout);
    service.sync();
    client.releaseButton(9);
    input.sync();
    EXPECT_TRUE((*tap)->isEnabled());
    EXPECT_EQ(client.events().size(), 0u);
    (*tap)->invalidate();
}

}  // namespace
}  // namespace kestrilo::platform
