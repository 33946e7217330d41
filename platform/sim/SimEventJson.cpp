/*
 * Translates input events to and from the JSON used by the control commands. Writing gives the
 * type both as a number and as a name; reading takes either in "type". Reading checks each value
 * before converting it and returns an error at the first bad one, so no half-read event reaches
 * the caller. It ignores keys it does not know, "typeName" and "timestamp" among them, so a
 * written event can be read back, though without its timestamp.
 */
#include "platform/sim/SimEventJson.h"

#include <array>
#include <charconv>
#include <utility>

namespace kestrilo::platform {

namespace {

using Json = nlohmann::json;

// Serves both directions, so a name must appear once and a type too. The size is part of the
// declaration: a new row needs it raised, and a size larger than the rows would leave entries
// whose name is a null pointer.
constexpr std::array<std::pair<InputEventType, const char*>, 18> names{{
    {InputEventType::null, "null"},
    {InputEventType::leftMouseDown, "leftMouseDown"},
    {InputEventType::leftMouseUp, "leftMouseUp"},
    {InputEventType::rightMouseDown, "rightMouseDown"},
    {InputEventType::rightMouseUp, "rightMouseUp"},
    {InputEventType::mouseMoved, "mouseMoved"},
    {InputEventType::leftMouseDragged, "leftMouseDragged"},
    {InputEventType::rightMouseDragged, "rightMouseDragged"},
    {InputEventType::keyDown, "keyDown"},
    {InputEventType::keyUp, "keyUp"},
    {InputEventType::flagsChanged, "flagsChanged"},
    {InputEventType::systemDefined, "systemDefined"},
    {InputEventType::scrollWheel, "scrollWheel"},
    {InputEventType::otherMouseDown, "otherMouseDown"},
    {InputEventType::otherMouseUp, "otherMouseUp"},
    {InputEventType::otherMouseDragged, "otherMouseDragged"},
    {InputEventType::tapDisabledByTimeout, "tapDisabledByTimeout"},
    {InputEventType::tapDisabledByUserInput, "tapDisabledByUserInput"},
}};

// The JSON library counts signed and unsigned values as integers but not 1.0, which is refused.
// 9223372036854775807 passes; one more still fits an unsigned value but would turn negative in the
// conversion, hence the second test.
std::expected<std::int64_t, Error> wholeNumber(const Json& value, const std::string& what) {
    if (!value.is_number_integer()) return fail(what + " must be a whole number");
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return fail(what + " is too large");
    return value.get<std::int64_t>();
}

}  // namespace

// A type outside the table gives its number as text. read does not accept that text as a type,
// only the number itself, which write puts in "type".
std::string SimEventJson::typeName(InputEventType type) {
    for (const auto& [t, name] : names) {
        if (t == type) return name;
    }
    return std::to_string(static_cast<std::uint32_t>(type));
}

Json SimEventJson::write(const InputEvent& event) {
    Json json = Json::object();
    json["type"] = static_cast<std::uint32_t>(event.type);
    json["typeName"] = typeName(event.type);
    json["location"] = Json::array({event.location.x, event.location.y});
    json["flags"] = event.flags;
    json["timestamp"] = event.timestamp;
    Json fields = Json::object();
    // JSON keys are texts, so the field number is written in decimal: field 3 with value 4 becomes
    // "3": 4, which read parses back.
    for (const auto& [field, value] : event.fields()) fields[std::to_string(static_cast<std::uint32_t>(field))] = value;
    json["fields"] = std::move(fields);
    if (event.systemDefined) {
        json["systemDefined"] = Json{{"subtype", event.systemDefined->subtype},
                                     {"data1", event.systemDefined->data1},
                                     {"data2", event.systemDefined->data2},
                                     {"windowNumber", event.systemDefined->windowNumber}};
    }
    return json;
}

// Only "type" is required; for other keys left out, the event keeps what a new InputEvent holds.
std::expected<InputEvent, Error> SimEventJson::read(const Json& json) {
    if (!json.is_object()) return fail("an event is an object");
    auto type = json.find("type");
    if (type == json.end()) return fail("an event needs a \"type\"");
    InputEvent event;
    if (type->is_string()) {
        bool found = false;
        for (const auto& [t, name] : names) {
            if (*type == name) {
                event.type = t;
                found = true;
            }
        }
        if (!found) return fail("unknown event type '" + type->get<std::string>() + "'");
    } else {
        auto n = KESTRILO_TRY(wholeNumber(*type, "\"type\""));
        // The limits are those of the 32-bit cast below. The number need not be in the table, so
        // types without a name can be sent this way.
        if (n < 0 || n > 0xFFFFFFFF) return fail("\"type\" is out of range");
        event.type = static_cast<InputEventType>(static_cast<std::uint32_t>(n));
    }
    if (auto location = json.find("location"); location != json.end()) {
        if (!location->is_array() || location->size() != 2 || !(*location)[0].is_number() ||
            !(*location)[1].is_number())
            return fail("\"location\" must be [x, y]");
        event.location = Point{(*location)[0].get<double>(), (*location)[1].get<double>()};
    }
    if (auto flags = json.find("flags"); flags != json.end()) {
        // Flags use all 64 bits, so wholeNumber with its signed limit would refuse the highest
        // one. Parsed JSON keeps whole numbers from 0 up as unsigned, so -1 and 1.5 fail here.
        if (!flags->is_number_unsigned()) return fail("\"flags\" must be a whole number >= 0");
        event.flags = flags->get<std::uint64_t>();
    }
    if (auto fields = json.find("fields"); fields != json.end()) {
        if (!fields->is_object()) return fail("\"fields\" must be an object");
        for (const auto& [key, value] : fields->items()) {
            std::uint32_t number = 0;
            auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
            // from_chars stops at the first character that is no digit, so the end has to be
            // compared too: "12" passes, "12a" stops early, and "", "-1" and "4294967296" give an
            // error.
            if (error != std::errc() || end != key.data() + key.size())
                return fail("field '" + key + "' is not a field number");
            auto v = KESTRILO_TRY(wholeNumber(value, "field " + key));
            event.setField(static_cast<EventField>(number), v);
        }
    }
    if (auto sys = json.find("systemDefined"); sys != json.end()) {
        if (!sys->is_object()) return fail("\"systemDefined\" must be an object");
        InputEvent::SystemDefined payload;
        for (auto [key, target] : {std::pair<const char*, std::int64_t*>{"data1", &payload.data1},
                                   {"data2", &payload.data2},
                                   {"windowNumber", &payload.windowNumber}}) {
            if (auto it = sys->find(key); it != sys->end()) {
                auto v = KESTRILO_TRY(wholeNumber(*it, key));
                *target = v;
            }
        }
        if (auto it = sys->find("subtype"); it != sys->end()) {
            auto v = KESTRILO_TRY(wholeNumber(*it, "subtype"));
            // Tested before the cast to 16 bits: 32767 passes, 32768 would come out as -32768.
            if (v < INT16_MIN || v > INT16_MAX) return fail("subtype is out of range");
            payload.subtype = static_cast<std::int16_t>(v);
        }
        // Set once the payload is complete. Even an empty object gets here, so "systemDefined": {}
        // gives the event a payload with its initial values.
        event.systemDefined = payload;
    }
    return event;
}

}  // namespace kestrilo::platform
