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

// A server with a window of another client, and the program's input on it
// with its service and input loops on a manual clock.
class X11Tap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        client = std::make_unique<X11TestClient>(server.display());
        ASSERT_TRUE(client->connected());
        client->openWindow(100, 100, 400, 300);
        auto opened = X11Input::open(server.display(), service.loop(), clock);
        ASSERT_TRUE(opened) << opened.error().message;
        input = std::move(*opened);
    }

    testing::XvfbServer server;
    std::unique_ptr<X11TestClient> client;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    testing::LoopThread service{"service", clock};
    testing::LoopThread loop{"input", clock};
    std::unique_ptr<X11Input> input;
};

TEST_F(X11Tap, AnUnansweredPressIsReplayedAndTheTapDisabled) {
    std::promise<void> letGo;
    auto held = letGo.get_future().share();
    std::atomic<bool> waiting{false};
    std::mutex lock;
    std::vector<InputEventType> seen;
    const EventMask mask = eventMaskBit(InputEventType::otherMouseDown) | eventMaskBit(InputEventType::otherMouseUp);
    auto tap = input->createTap(EventTap::Location::session, EventTap::Placement::headInsert,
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
    (*tap)->attach(loop.loop());
    loop.sync();

    client->pressButton(8);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    EXPECT_EQ(client->events().size(), 0u) << "the pointer waits for the answer";
    clock->advance(X11EventTap::timeout);
    EXPECT_EQ(buttonsAt(*client, 1), std::vector<std::string>{"press 8"});
    EXPECT_FALSE((*tap)->isEnabled());
    letGo.set_value();  // the late answer (swallow) is lost
    loop.sync();
    loop.sync();
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(seen, (std::vector<InputEventType>{InputEventType::otherMouseDown,
                                                 InputEventType::tapDisabledByTimeout}));
    }
    client->releaseButton(8);
    EXPECT_EQ(buttonsAt(*client, 2), (std::vector<std::string>{"press 8", "release 8"}));

    // Enabled again, a prompt answer keeps the press however long it is held.
    (*tap)->setEnabled(true);
    loop.sync();
    client->clearEvents();
    client->pressButton(9);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return seen.size() == 3;
    }));
    clock->advance(2 * X11EventTap::timeout);
    service.sync();
    client->releaseButton(9);
    loop.sync();
    EXPECT_TRUE((*tap)->isEnabled());
    EXPECT_EQ(client->events().size(), 0u);
    (*tap)->invalidate();
}

// A click made again while the pointer waits on the answer to its first
// press (the device let go and pressed anew: a tool's clicks, or a slow
// answer) keeps both clicks, whether the press is swallowed or let through:
// the tap sees each press and release, the window each one let through.
TEST_F(X11Tap, AClickMadeAgainBeforeTheAnswerKeepsBothClicks) {
    using Type = InputEventType;
    struct Case {
        const char* what;
        bool letThrough;
        std::vector<std::string> atWindow;
    };
    const Case cases[] = {
        {"swallowed", false, {}},
        {"let through", true, {"press 8", "release 8", "press 8", "release 8"}},
    };
    const EventMask mask = eventMaskBit(Type::otherMouseDown) | eventMaskBit(Type::otherMouseUp);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client->clearEvents();
        std::promise<void> letGo;
        auto held = letGo.get_future().share();
        std::atomic<bool> waiting{false};
        std::mutex lock;
        std::vector<Type> seen;
        auto tap = input->createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                    EventTap::Options::defaultFilter, mask,
                                    [&](const InputEvent& event) -> std::optional<InputEvent> {
                                        bool first = false;
                                        {
                                            std::lock_guard guard(lock);
                                            seen.push_back(event.type);
                                            first = seen.size() == 1;
                                        }
                                        if (first) {
                                            waiting = true;
                                            held.wait();
                                        }
                                        if (c.letThrough) return event;
                                        return std::nullopt;
                                    });
        ASSERT_TRUE(tap);
        (*tap)->attach(loop.loop());
        loop.sync();

        client->pressButton(8);
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        client->releaseButton(8);
        client->pressButton(8);  // the server has both: the device is down again
        letGo.set_value();
        client->releaseButton(8);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard guard(lock);
            return seen.size() == 4;
        }));
        loop.sync();
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(seen, (std::vector<Type>{Type::otherMouseDown, Type::otherMouseUp, Type::otherMouseDown,
                                               Type::otherMouseUp}));
        }
        EXPECT_EQ(buttonsAt(*client, c.atWindow.size()), c.atWindow);
        (*tap)->invalidate();
    }
}

// The callback runs with the tap's lock released: it may ask the tap itself,
// or wait for another thread that does.
TEST_F(X11Tap, TheCallbackRunsWithTheTapFreeForAnyThread) {
    std::atomic<int> answered{0};
    EventTap* self = nullptr;
    const EventMask mask = eventMaskBit(InputEventType::otherMouseDown) | eventMaskBit(InputEventType::otherMouseUp);
    auto tap = input->createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                EventTap::Options::defaultFilter, mask,
                                [&](const InputEvent&) -> std::optional<InputEvent> {
                                    const bool here = self->isEnabled();
                                    const bool there = std::async(std::launch::async, [&] {
                                                           self->setEnabled(true);
                                                           return self->isValid();
                                                       }).get();
                                    if (here && there) ++answered;
                                    return std::nullopt;
                                });
    ASSERT_TRUE(tap);
    self = tap->get();
    (*tap)->attach(loop.loop());
    loop.sync();
    client->pressButton(8);
    client->releaseButton(8);
    EXPECT_TRUE(eventually([&] { return answered.load() == 2; }));
    EXPECT_EQ(client->events().size(), 0u) << "the press was swallowed";
    (*tap)->invalidate();
}

}  // namespace
}  // namespace kestrilo::platform
