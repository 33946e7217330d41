/*
 * Checks the simulated input system: events enter as hardware input or as posts by the program,
 * pass the event taps one by one, and end in the delivered list unless a tap swallows them. Calls
 * such as pressButton give a future with the event's outcome, while post gives none, so tests wait
 * with idle() before reading the records. Tap handlers run on the loop they are attached to, often
 * another thread, so data shared with them is locked, atomic or read through that loop. Time
 * stands still until a test or a handler advances the manual clock.
 */
#include "platform/sim/SimInput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/ManualClock.h"
#include "platform/sim/SimDesktop.h"
#include "tests/support/LoopThread.h"

namespace kestrilo::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopThread;

// Written into the user data of the program's own events, so a tap can tell them from the
// hardware's. Without it a tap that swallows button 3 would also swallow the button 3 clicks the
// program posts.
constexpr std::int64_t marker = 0x4B435031;

// Left and right button presses and keys are not in the mask, so a tap made with it is not asked
// about them.
constexpr EventMask buttonsAndMotion =
    eventMaskBit(InputEventType::otherMouseDown) | eventMaskBit(InputEventType::otherMouseUp) |
    eventMaskBit(InputEventType::otherMouseDragged) | eventMaskBit(InputEventType::mouseMoved) |
    eventMaskBit(InputEventType::leftMouseDragged) | eventMaskBit(InputEventType::rightMouseDragged);

class SimInputTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SimDesktop desktop{SimDesktop::Options{.clock = clock, .trusted = true, .addressOpener = nullptr}};
    // Bound to the desktop above, so it must be declared after it: members are initialised in the
    // order of declaration.
    SimInput& input = desktop.input();

    // Waits for an event to get through the taps. A future without a value is recorded as a
    // failure, and a default Outcome is returned so that the test can go on to its next check.
    SimInput::Outcome run(Future<SimInput::Outcome> future) {
        auto outcome = future.wait();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(SimInput::Outcome{});
    }

    // Builds a click at the current cursor position that carries the marker. The results are used
    // unchecked, so event creation must not be set to fail when this is called.
    InputEvent markedClick(InputEventType type, std::uint32_t button) {
        auto source = input.createEventSource(EventSource::State::privateState);
        auto event = input.createMouseEvent(&*source, type, input.cursorPosition(), button);
        event->setField(EventField::eventSourceUserData, marker);
        return *event;
    }
};

// A tap like the program's own: on a loop thread, it swallows button 3 unless
// the event carries the marker, re-enables itself when the system disabled
// it, and can be made too slow to answer.
struct ToyTap {
    // The handler uses this pointer to enable the tap again, so it must be set before the tap is
    // attached and can be called.
    std::unique_ptr<EventTap> tap;
    // Guards specials, which the loop thread writes and the test thread reads.
    std::mutex mutex;
    std::vector<InputEventType> specials;
    std::atomic<bool> slowOnce = false;
    std::shared_ptr<ManualClock> clock;

    // Runs on the tap's loop. Returning the event lets it through and returning nullopt swallows
    // it.
    std::optional<InputEvent> handle(const InputEvent& event) {
        // The notice that the tap was disabled comes in through the same handler, so it is sorted
        // out before the event is looked at as a button.
        if (isTapDisabledEvent(event.type)) {
            {
                std::lock_guard lock(mutex);
                specials.push_back(event.type);
            }
            // Called after the lock is released, so the mutex is not held while the input system
            // does its work.
            tap->setEnabled(true);
            return event;
        }
        // The exchange clears the flag as it reads it, so one event alone is slow. Advancing the
        // clock by 2 seconds passes the tap's time limit without a real wait.
        if (slowOnce.exchange(false)) clock->advance(2s);
        bool button = event.type == InputEventType::otherMouseDown || event.type == InputEventType::otherMouseUp;
        // Down and up are treated alike. An event is swallowed if it is button 3 and lacks the
        // marker; button 4, or a marked button 3, goes through.
        if (button && event.field(EventField::eventSourceUserData) != marker &&
            event.field(EventField::mouseEventButtonNumber) == 3)
            return std::nullopt;
        return event;
    }
};

TEST_F(SimInputTest, ToyTapSwallowsButton3PassesMarkedEventsAndRecoversFromATimeOut) {
    LoopThread loop("Kestrilo input", clock);
    ToyTap toy;
    toy.clock = clock;
    auto created = input.createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                   EventTap::Options::defaultFilter, buttonsAndMotion,
                                   [&toy](const InputEvent& e) { return toy.handle(e); });
    ASSERT_TRUE(created.has_value()) << created.error().message;
    // Must come before attach(): from then on the handler may run on the loop thread, and it reads
    // toy.tap.
    toy.tap = std::move(*created);
    toy.tap->attach(loop.loop());
    // The outcomes name the tap that swallowed an event by its id, which is taken here from the
    // list of the one existing tap.
    const std::uint64_t id = input.taps().at(0).id;

    auto press3 = run(input.pressButton(3));
    EXPECT_EQ(press3.swallowedBy, id);
    EXPECT_EQ(run(input.releaseButton(3)).swallowedBy, id);
    EXPECT_TRUE(run(input.pressButton(4)).delivered());
    EXPECT_TRUE(run(input.releaseButton(4)).delivered());

    input.post(EventTap::Location::hid, markedClick(InputEventType::otherMouseDown, 3));
    input.post(EventTap::Location::hid, markedClick(InputEventType::otherMouseUp, 3));
    // The marked clicks are posted without a future, so this wait makes sure they are through
    // before the tap is made slow.
    input.idle().wait();

    // Too slow once: the tap is disabled, the event gets through unanswered,
    // and the time-out event lets the tap enable itself again.
    toy.slowOnce = true;
    // The handler still returns nullopt for this press, but 2 seconds late, so its answer no
    // longer counts and the press is delivered.
    EXPECT_TRUE(run(input.pressButton(3)).delivered());
    // The time-out notice is handled on the loop thread, so the test waits for that loop before it
    // reads specials.
    loop.sync();
    {
        std::lock_guard lock(toy.mutex);
        EXPECT_EQ(toy.specials, std::vector<InputEventType>{InputEventType::tapDisabledByTimeout});
    }
    EXPECT_TRUE(toy.tap->isEnabled());
    // Swallowed again, which proves that the tap works and is not merely marked as enabled.
    EXPECT_EQ(run(input.releaseButton(3)).swallowedBy, id);

    // The other way a tap gets disabled; the handler answers both notices by enabling the tap.
    ASSERT_TRUE(input.disableTap(id, InputEventType::tapDisabledByUserInput));
    loop.sync();
    EXPECT_TRUE(toy.tap->isEnabled());
    EXPECT_EQ(run(input.pressButton(3)).swallowedBy, id);

    // The applications saw exactly what the tap let through, in order.
    std::vector<std::pair<InputEventType, std::int64_t>> seen;
    for (const auto& e : input.delivered()) seen.emplace_back(e.type, e.field(EventField::mouseEventButtonNumber));
    // Button 4 passes unmarked and button 3 passes marked. The last press of button 3 is the one
    // that timed out; its release is absent because the tap was working again by then.
    EXPECT_EQ(seen, (std::vector<std::pair<InputEventType, std::int64_t>>{{InputEventType::otherMouseDown, 4},
                                                                          {InputEventType::otherMouseUp, 4},
                                                                          {InputEventType::otherMouseDown, 3},
                                                                          {InputEventType::otherMouseUp, 3},
                                                                          {InputEventType::otherMouseDown, 3}}));
    auto posted = input.posted();
    // pressButton and releaseButton stand for hardware, so the two marked clicks are the whole
    // list.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].event.type, InputEventType::otherMouseDown);
    EXPECT_EQ(posted[1].event.type, InputEventType::otherMouseUp);
    for (const auto& p : posted) {
        EXPECT_EQ(p.location, EventTap::Location::hid);
        EXPECT_EQ(p.event.field(EventField::eventSourceUserData), marker);
        // -1 is the state id that events from a private source carry.
        EXPECT_EQ(p.event.field(EventField::eventSourceStateID), -1);
    }
    // Destroying the tap object takes it out of the system's list.
    toy.tap.reset();
    EXPECT_TRUE(input.taps().empty());
}

// A long run keeps the latest events of each list only, and clearRecords
// empties both.
TEST_F(SimInputTest, RecordsKeepTheLatestWindow) {
    constexpr std::int64_t extra = 3;
    // Three events more than the lists hold, numbered 0 to total - 1. The oldest three, 0, 1 and
    // 2, must fall out, which leaves number 3 at the front.
    const auto total = static_cast<std::int64_t>(SimInput::recordsKept) + extra;
    for (std::int64_t i = 0; i < total; ++i) {
        InputEvent event = markedClick(InputEventType::otherMouseDown, 4);
        // Replaces the marker with the running number, so the test can tell which events were
        // kept.
        event.setField(EventField::eventSourceUserData, i);
        input.post(EventTap::Location::hid, event);
    }
    ASSERT_TRUE(input.idle().wait().has_value());
    auto posted = input.posted();
    auto delivered = input.delivered();
    ASSERT_EQ(posted.size(), SimInput::recordsKept);
    ASSERT_EQ(delivered.size(), SimInput::recordsKept);
    EXPECT_EQ(posted.front().event.field(EventField::eventSourceUserData), extra);
    EXPECT_EQ(delivered.front().field(EventField::eventSourceUserData), extra);
    EXPECT_EQ(delivered.back().field(EventField::eventSourceUserData), total - 1);
    input.clearRecords();
    EXPECT_TRUE(input.posted().empty());
    EXPECT_TRUE(input.delivered().empty());
}

TEST_F(SimInputTest, TapsAreVisitedInLocationAndPlacementOrder) {
    LoopThread loop("taps", clock);
    std::vector<std::string> order;  // touched on the loop thread only
    auto tapNamed = [&](std::string name, EventTap::Location location, EventTap::Placement placement) {
        auto tap = input.createTap(location, placement, EventTap::Options::defaultFilter,
                                   eventMaskBit(InputEventType::keyDown), [&order, name](const InputEvent& e) {
                                       // Handing the event on unchanged lets the next tap see it
                                       // too, so one key press records the whole path.
                                       order.push_back(name);
                                       return e;
                                   });
        (*tap)->attach(loop.loop());
        return std::move(*tap);
    };
    // The taps are made in a mixed order, so a list kept merely in order of creation would fail. A
    // head insert goes before the earlier ones, so head 2 precedes head 1, while a tail append
    // goes after them.
    auto tail1 = tapNamed("session tail 1", EventTap::Location::session, EventTap::Placement::tailAppend);
    auto head1 = tapNamed("session head 1", EventTap::Location::session, EventTap::Placement::headInsert);
    auto hid = tapNamed("hid", EventTap::Location::hid, EventTap::Placement::tailAppend);
    auto head2 = tapNamed("session head 2", EventTap::Location::session, EventTap::Placement::headInsert);
    auto tail2 = tapNamed("session tail 2", EventTap::Location::session, EventTap::Placement::tailAppend);
    auto annotated = tapNamed("annotated", EventTap::Location::annotatedSession, EventTap::Placement::headInsert);

    struct Case {
        std::string name;
        EventTap::Location from;
        std::vector<std::string> expected;
    };
    // An event enters at its own location and skips the taps before it: hardware input meets all
    // six, an event posted at the session misses "hid", and one posted after the session meets
    // "annotated" alone.
    const std::vector<Case> cases = {
        {"from the hardware", EventTap::Location::hid,
         {"hid", "session head 2", "session head 1", "session tail 1", "session tail 2", "annotated"}},
        {"posted at the session", EventTap::Location::session,
         {"session head 2", "session head 1", "session tail 1", "session tail 2", "annotated"}},
        {"posted after the session", EventTap::Location::annotatedSession, {"annotated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the list on the loop thread, where the handlers write it, so no lock is needed.
        loop.call([&] {
            order.clear();
            return 0;
        });
        input.post(c.from, *input.createKeyboardEvent(nullptr, 0, InputEvents::KeyDirection::down));
        // The event must have passed every tap before the order is copied.
        input.idle().wait();
        EXPECT_EQ(loop.call([&] { return order; }), c.expected);
    }
}

TEST_F(SimInputTest, TapsSeeOnlyWhatTheyMayAndChangeWhatTheyAnswer) {
    LoopThread loop("taps", clock);
    // Atomic because the handler counts on the loop thread while the test reads here.
    std::atomic<int> listenerCalls = 0;
    auto listener = *input.createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                     EventTap::Options::listenOnly, eventMaskBit(InputEventType::otherMouseDown),
                                     [&](const InputEvent&) -> std::optional<InputEvent> {
                                         ++listenerCalls;
                                         return std::nullopt;  // a listener cannot swallow
                                     });
    // Placed at the tail, so the listener at the head is asked before the button number is
    // changed.
    auto changer = *input.createTap(EventTap::Location::session, EventTap::Placement::tailAppend,
                                    EventTap::Options::defaultFilter, eventMaskBit(InputEventType::otherMouseDown),
                                    [](const InputEvent& e) {
                                        InputEvent changed = e;
                                        changed.setField(EventField::mouseEventButtonNumber, 7);
                                        return changed;
                                    });
    listener->attach(loop.loop());
    changer->attach(loop.loop());

    auto down = run(input.pressButton(3));
    EXPECT_TRUE(down.delivered());
    // The outcome carries the event as the last tap left it: button 3 went in and 7 came out.
    EXPECT_EQ(down.event.field(EventField::mouseEventButtonNumber), 7);
    EXPECT_EQ(listenerCalls, 1);

    EXPECT_TRUE(run(input.releaseButton(3)).delivered()) << "not in either mask";
    EXPECT_EQ(listenerCalls, 1);

    // Three ways to take the tap out follow: disabling, detaching and invalidating it. Before each
    // new one the tap is put back to work, so the unchanged button 3 can be put down to that one
    // step.
    changer->setEnabled(false);
    EXPECT_EQ(run(input.pressButton(3)).event.field(EventField::mouseEventButtonNumber), 3);
    changer->setEnabled(true);
    changer->detach();
    EXPECT_EQ(run(input.pressButton(3)).event.field(EventField::mouseEventButtonNumber), 3);
    changer->attach(loop.loop());
    changer->invalidate();
    EXPECT_EQ(run(input.pressButton(3)).event.field(EventField::mouseEventButtonNumber), 3);
    // One call for each of the four presses. The release was outside the mask, and switching off
    // the other tap did not touch the listener.
    EXPECT_EQ(listenerCalls, 4);
}

TEST_F(SimInputTest, ATapWhoseLoopFinishedIsPassedOver) {
    auto finished = RunLoop::create("gone", clock);
    auto tap = *input.createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                EventTap::Options::defaultFilter, eventMaskBit(InputEventType::otherMouseDown),
                                [](const InputEvent&) -> std::optional<InputEvent> { return std::nullopt; });
    tap->attach(finished);
    // Stopping before running makes run() return at once, so the loop is finished before the event
    // is sent.
    finished->stop();
    finished->run();
    // The handler would swallow the press, so its delivery shows that the handler was not asked.
    // Waiting for the finished loop would hang instead.
    EXPECT_TRUE(run(input.pressButton(3)).delivered());
}

TEST_F(SimInputTest, ATapWhoseLoopStopsWithTheEventWaitingIsPassedOver) {
    auto stopping = RunLoop::create("stopping", clock);
    auto tap = *input.createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                EventTap::Options::defaultFilter, eventMaskBit(InputEventType::otherMouseDown),
                                [](const InputEvent&) -> std::optional<InputEvent> { return std::nullopt; });
    // Here the loop is still alive when the events are sent, unlike in the test before, so the
    // press is really handed to it and waits there.
    tap->attach(stopping);
    auto first = input.pressButton(3);   // waits at the tap's loop, which never runs it
    auto second = input.pressButton(4);  // queued behind it on the road
    stopping->stop();
    stopping->run();  // finishes at once and drops the waiting visit
    // Events travel one after the other. If the dropped visit did not release the first press, the
    // second behind it would be stuck as well.
    EXPECT_TRUE(run(std::move(first)).delivered());
    EXPECT_TRUE(run(std::move(second)).delivered());
}

TEST_F(SimInputTest, WithoutTrustNoTapCanBeMadeAndPromptsAreCounted) {
    // Trust is withdrawn after the desktop was built, so createTap must look at the present state.
    desktop.trust().setTrusted(false);
    auto tap = input.createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                               EventTap::Options::defaultFilter, buttonsAndMotion,
                               [](const InputEvent& e) { return e; });
    EXPECT_FALSE(tap.has_value());
    Accessibility& accessibility = desktop.accessibility();
    // Asking with a prompt while untrusted counts one. The next call asks for no prompt, and the
    // last one finds the process trusted, so the count stays at 1.
    EXPECT_FALSE(accessibility.isProcessTrusted(Accessibility::Prompt::yes));
    EXPECT_FALSE(accessibility.isProcessTrusted(Accessibility::Prompt::no));
    EXPECT_EQ(desktop.trust().promptCount(), 1);
    desktop.trust().setTrusted(true);
    EXPECT_TRUE(accessibility.isProcessTrusted(Accessibility::Prompt::yes));
    EXPECT_EQ(desktop.trust().promptCount(), 1);
}

TEST_F(SimInputTest, TheCursorFollowsTheMouseOnlyWhileAttached) {
    input.setCursorPosition(Point{100, 100});
    auto moved = run(input.moveMouse(30, -10));
    EXPECT_EQ(moved.event.type, InputEventType::mouseMoved);
    EXPECT_EQ(moved.event.field(EventField::mouseEventDeltaX), 30);
    EXPECT_EQ(moved.event.field(EventField::mouseEventDeltaY), -10);
    // 100 + 30 and 100 - 10.
    EXPECT_EQ(input.cursorPosition(), (Point{130, 90}));

    // Detached, the mouse still sends its movement in the delta fields, but the cursor no longer
    // follows.
    ASSERT_TRUE(input.associateMouseAndCursor(InputEvents::CursorAssociation::detached));
    run(input.pressButton(3));
    auto dragged = run(input.moveMouse(50, 50));
    // With button 3 held down the same movement is reported as a drag and not as mouseMoved.
    EXPECT_EQ(dragged.event.type, InputEventType::otherMouseDragged);
    EXPECT_EQ(dragged.event.field(EventField::mouseEventDeltaX), 50);
    EXPECT_EQ(input.cursorPosition(), (Point{130, 90})) << "a detached cursor stays";
    run(input.releaseButton(3));

    input.setCursorAssociationFails(true);
    EXPECT_FALSE(input.associateMouseAndCursor(InputEvents::CursorAssociation::attached));
    // A failed call must leave the association as it was, which here is detached.
    EXPECT_FALSE(input.cursorAttached());
    input.setCursorAssociationFails(false);
    EXPECT_TRUE(input.associateMouseAndCursor(InputEvents::CursorAssociation::attached));
    // The failed call counts too: one detach, one refused attach and one attach that worked.
    EXPECT_EQ(input.cursorAssociationCalls(), 3);

    run(input.moveMouse(100000, 100000));
    // The move would end at 100130, 100090; the cursor is held at the last position of the
    // display.
    EXPECT_EQ(input.cursorPosition(), (Point{1511, 981})) << "kept on the display";
}

TEST_F(SimInputTest, SynthesizedEventsCarryTheirSourceAndPayload) {
    auto source = input.createEventSource(EventSource::State::privateState);
    ASSERT_TRUE(source.has_value());
    auto key = input.createKeyboardEvent(&*source, 19, InputEvents::KeyDirection::down);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->type, InputEventType::keyDown);
    EXPECT_EQ(key->field(EventField::keyboardEventKeycode), 19);
    EXPECT_EQ(key->field(EventField::eventSourceStateID), -1);
    // The user data is 0 until someone sets it, so a new event does not look like a marked one.
    EXPECT_EQ(key->field(EventField::eventSourceUserData), 0);

    // data1 is 16 in the upper half and 0xA00 in the lower: 0x100000 + 0xA00 = 0x100A00, the value
    // compared below.
    auto media = input.createSystemDefinedEvent(InputEvents::SystemDefinedSpec{
        .location = {}, .modifierFlags = 0xA00, .timestamp = 0, .windowNumber = 0, .subtype = 8,
        .data1 = (16 << 16) | 0xA00, .data2 = -1});
    ASSERT_TRUE(media.has_value());
    EXPECT_EQ(media->type, InputEventType::systemDefined);
    EXPECT_EQ(media->flags, 0xA00u);
    EXPECT_EQ(media->systemDefined, (InputEvent::SystemDefined{8, 0x100A00, -1, 0}));

    // From here the create functions give back nothing. The source was made before the switch and
    // stays usable, so the keyboard event fails by the switch and not for want of a source.
    input.setEventCreationFails(true);
    EXPECT_FALSE(input.createEvent(nullptr).has_value());
    EXPECT_FALSE(input.createKeyboardEvent(&*source, 19, InputEvents::KeyDirection::up).has_value());
    EXPECT_FALSE(input.createMouseEvent(nullptr, InputEventType::leftMouseDown, {}, 0).has_value());
    EXPECT_FALSE(input.createSystemDefinedEvent({}).has_value());
}

TEST_F(SimInputTest, DeliveredEventsAreObservableInOrder) {
    std::vector<InputEventType> seen;
    std::mutex mutex;
    // The callback holds seen and mutex by reference; both are declared before the subscription
    // and so outlive it.
    auto watching = input.onDelivered([&](const InputEvent& e) {
        std::lock_guard lock(mutex);
        seen.push_back(e.type);
    });
    run(input.pressButton(0));
    // Button 0 is still down, so this arrives as a left drag.
    run(input.moveMouse(1, 1));
    run(input.releaseButton(0));
    // After this the press of button 1 is no longer observed, but it is still delivered: three
    // events seen, four recorded.
    watching.cancel();
    run(input.pressButton(1));
    EXPECT_EQ(seen, (std::vector<InputEventType>{InputEventType::leftMouseDown, InputEventType::leftMouseDragged,
                                                 InputEventType::leftMouseUp}));
    EXPECT_EQ(input.delivered().size(), 4u);
}

}  // namespace
}  // namespace kestrilo::platform
