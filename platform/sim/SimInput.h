#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/InputEvents.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Future.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Task.h"

namespace kestrilo::platform {

class SimAccessibility;
class SimWindowServer;

// Input of the simulated desktop: the mouse and cursor, the event taps and
// the road every event takes.
//
// An event (injected by the "hardware" or posted by the program) passes the
// valid, attached and enabled taps whose mask has its type, in order
// (locations hid, session, annotated session; within one, head-inserted taps
// newest first, then tail-appended taps oldest first), starting at the
// location it entered; each tap's callback runs on the tap's loop. A tap that
// swallows it ends its road; otherwise it is delivered to the applications
// (recorded, observable). Events travel one at a time, in the order they
// entered, so a tap whose loop does not run holds up the road.
//
// A callback that takes longer than the tap time-out (1 s of the desktop's
// clock unless set) disables its tap: the event goes on unchanged, and the
// tap's callback later gets a tapDisabledByTimeout event.
class SimInput final : public InputEvents {
public:
    struct PostedEvent {
        EventTap::Location location;
        InputEvent event;
    };
    struct Outcome {
        InputEvent event;                         // as delivered, or as the swallowing tap saw it
        std::optional<std::uint64_t> swallowedBy;  // the id of the tap that swallowed it
        bool delivered() const { return !swallowedBy; }
    };
    struct TapInfo {
        std::uint64_t id;
        EventTap::Location location;
        EventTap::Placement placement;
        EventTap::Options options;
        EventMask mask;
        bool enabled;
        bool attached;
    };

    SimInput(std::shared_ptr<Clock> clock, SimAccessibility& accessibility, SimWindowServer& windows);
    ~SimInput() override;
    SimInput(const SimInput&) = delete;
    SimInput& operator=(const SimInput&) = delete;

    // InputEvents.
    std::expected<std::unique_ptr<EventTap>, Error> createTap(EventTap::Location location,
                                                              EventTap::Placement placement,
                                                              EventTap::Options options, EventMask mask,
                                                              EventTap::Callback callback) override;
    std::optional<EventSource> createEventSource(EventSource::State state) override;
    std::optional<InputEvent> createEvent(const EventSource* source) override;
    std::optional<InputEvent> createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                                  KeyDirection direction) override;
    std::optional<InputEvent> createMouseEvent(const EventSource* source, InputEventType type, Point location,
                                               std::uint32_t button) override;
    std::optional<InputEvent> createSystemDefinedEvent(const SystemDefinedSpec& spec) override;
    void post(EventTap::Location location, InputEvent event) override;
    bool associateMouseAndCursor(CursorAssociation association) override;
    Point cursorPosition() const override;

    // The hardware. Each answers when the event's road has ended.
    Future<Outcome> inject(InputEvent event);
    // Button 0 is the left, 1 the right, 2 and up other buttons (3 back, 4 forward).
    Future<Outcome> pressButton(std::uint32_t button);
    Future<Outcome> releaseButton(std::uint32_t button);
    // Moves the mouse (and the cursor, while attached, within the displays);
    // a dragged event while a button is held.
    Future<Outcome> moveMouse(std::int64_t dx, std::int64_t dy);
    // Resolves once every event that entered before has ended its road.
    Future<Done> idle();

    // Taps.
    std::vector<TapInfo> taps() const;
    // Disables the tap as the system does (`reason` tapDisabledByTimeout or
    // tapDisabledByUserInput) and sends the tap that special event.
    bool disableTap(std::uint64_t id, InputEventType reason);
    void setTapTimeout(Duration timeout);
    // While set, the system refuses to create taps even for a trusted process.
    void setTapCreationFails(bool fails);

    // What happened: the latest `recordsKept` events of each list, oldest
    // first, a window that keeps a long run from growing without end (the
    // tests look at a few dozen); clearRecords empties both.
    static constexpr std::size_t recordsKept = 4096;
    std::vector<PostedEvent> posted() const;
    std::vector<InputEvent> delivered() const;
    // Runs on the thread that ended the event's road.
    Subscription onDelivered(std::function<void(const InputEvent&)> handler);
    void clearRecords();

    // The cursor.
    bool cursorAttached() const;
    int cursorAssociationCalls() const;
    void setCursorAssociationFails(bool fails);
    void setCursorPosition(Point position);

    // While set, every create*Event answers nothing.
    void setEventCreationFails(bool fails);

    struct Road;

private:
    // Pressing (down) or releasing a mouse button at the cursor.
    Future<Outcome> useButton(std::uint32_t button, bool down);

    void stampSource(InputEvent& event, const EventSource* source) const;

    std::shared_ptr<Road> road_;
    SimAccessibility& accessibility_;
    SimWindowServer& windows_;
};

}  // namespace kestrilo::platform
