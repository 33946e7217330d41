#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/InputEvents.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/x11/X11InputShared.h"

namespace kestrilo::platform {

// Input of the X11 desktop: event taps (X11EventTap), and posting through
// XTest on a connection of its own.
//
// Posting: a key event's virtual key code becomes its X key symbol
// (X11KeySymbols), so that the window receives that symbol whatever the
// layout: the key pressed is the one that types it in the group active at the
// press, as the server maps the keyboard then (X11KeyboardMap, read again
// whenever XKB reports a new layout or a remapped key). A symbol on a shifted
// or third level is pressed with that level's modifier keys (Shift, the
// third-level key) held inside the combination's own. The modifier flags
// become Control, Alt, Shift and Super presses around it (pressed in that
// order with the key down, released in the opposite order after the key up).
// A symbol that no key types in the active group is put on a spare key code
// for the press and taken off again `borrowedKeyHold` after the last use, on
// the service loop, so that applications read the key with the mapping it was
// pressed with. A media key (system-defined event of
// subtype 8) posts its XF86 symbol the same way. Mouse events click the
// logical button of their number at the cursor (3 is X button 8, 4 is 9).
// Whatever a posted event pressed is released: a key down first lets go of
// what an earlier combination left down, and releaseAll() (also at
// destruction) lets go of everything and gives every borrowed key code back.
//
// The cursor: detaching it holds it where it is (the taps warp it back on
// every motion); attaching lets it go. Nothing of it outlives the process.
//
// The event tap location is ignored: X has one road, and XTest input
// passes our own passive grab, which recognises it (X11EventTap).
// Every member is callable from any thread.
class X11Input final : public InputEvents {
public:
    static constexpr Duration borrowedKeyHold = std::chrono::milliseconds(250);

    // `service` runs the timers that give borrowed key codes back, on `clock`.
    static std::expected<std::unique_ptr<X11Input>, Error> open(const std::string& display,
                                                                std::shared_ptr<RunLoop> service,
                                                                std::shared_ptr<Clock> clock);
    ~X11Input() override;
    X11Input(const X11Input&) = delete;
    X11Input& operator=(const X11Input&) = delete;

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

    // Releases every key and button still pressed by a posted event and
    // gives every borrowed key code back now.
    void releaseAll();
    // Returns once the X server has handled everything posted before.
    void sync();
    // Whether the cursor is held in place.
    [[nodiscard]] bool cursorDetached() const;

    struct Poster;

private:
    X11Input(std::string display, std::shared_ptr<X11InputShared> shared, std::shared_ptr<Poster> poster);

    std::string display_;
    std::shared_ptr<X11InputShared> shared_;
    std::shared_ptr<Poster> poster_;
};

}  // namespace kestrilo::platform
