#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/Error.h"
#include "platform/EventSource.h"
#include "platform/EventTap.h"
#include "platform/InputEvent.h"
#include "platform/Point.h"

namespace kestrilo::platform {

// The system's input-event services: event taps, synthesized events and
// their posting, and the tie between the mouse and the cursor.
// Every member is callable from any thread.
class InputEvents {
public:
    enum class KeyDirection { up, down };
    enum class CursorAssociation { detached, attached };

    // What a system-defined application event is built from.
    struct SystemDefinedSpec {
        Point location;
        std::uint64_t modifierFlags = 0;
        double timestamp = 0;
        std::int64_t windowNumber = 0;
        std::int16_t subtype = 0;
        std::int64_t data1 = 0;
        std::int64_t data2 = 0;

        // The input event every backend converts it to.
        InputEvent event() const {
            InputEvent converted(InputEventType::systemDefined);
            converted.location = location;
            converted.flags = modifierFlags;
            converted.timestamp = static_cast<std::uint64_t>(timestamp * 1e9);
            converted.systemDefined = InputEvent::SystemDefined{subtype, data1, data2, windowNumber};
            return converted;
        }
    };

    virtual ~InputEvents() = default;

    // Fails when the process may not watch input (no Accessibility trust).
    virtual std::expected<std::unique_ptr<EventTap>, Error> createTap(EventTap::Location location,
                                                                      EventTap::Placement placement,
                                                                      EventTap::Options options, EventMask mask,
                                                                      EventTap::Callback callback) = 0;

    virtual std::optional<EventSource> createEventSource(EventSource::State state) = 0;

    // An event of type null at the cursor position; `source` may be null.
    virtual std::optional<InputEvent> createEvent(const EventSource* source) = 0;
    virtual std::optional<InputEvent> createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                                          KeyDirection direction) = 0;
    // `button` goes into EventField::mouseEventButtonNumber.
    virtual std::optional<InputEvent> createMouseEvent(const EventSource* source, InputEventType type,
                                                       Point location, std::uint32_t button) = 0;
    // A system-defined application event converted to an input event.
    virtual std::optional<InputEvent> createSystemDefinedEvent(const SystemDefinedSpec& spec) = 0;

    // Posts the event into the system's stream at `location`: it passes the
    // taps at that location and after it, then reaches the applications.
    virtual void post(EventTap::Location location, InputEvent event) = 0;

    // Attaches or detaches the cursor from the mouse; answers whether the
    // system did it.
    virtual bool associateMouseAndCursor(CursorAssociation association) = 0;
    virtual Point cursorPosition() const = 0;
};

}  // namespace kestrilo::platform
