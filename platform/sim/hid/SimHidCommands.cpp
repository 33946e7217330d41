/*
 * Turns JSON requests from the control socket into calls on a SimHid and its results back into
 * JSON. registerAll wraps each command body so that it first locks the world; the body then reads
 * its keys through the small readers above it, and the first bad key ends the command before the
 * world is touched. Commands on one mouse share onMouse, which reads the device key and the
 * optional index. Commands that only act pass their result through done, while the listing
 * commands build their own objects. The returned subscriptions must be kept for as long as the
 * commands should exist.
 */
#include "platform/sim/hid/SimHidCommands.h"

#include <cstdio>

#include "platform/ControlCommands.h"
#include "platform/sim/hid/SimHid.h"

namespace kestrilo::platform::sim {

namespace {

using Json = nlohmann::json;
using Answer = ControlCommands::Answer;
using C = ControlCommands;

// Four digits padded with zeros, so 0xC3 gives "0x00C3". The prefix, the digits and the terminator
// fill the seven bytes exactly, and a 16-bit value cannot need more.
std::string hex4(std::uint16_t v) {
    char text[7];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(v));
    return text;
}

// Pairs of digits separated by single spaces: the bytes 0x10 and 0x0A give "10 0A", and no bytes
// give an empty string. The buffer holds one space, two digits and the terminator.
std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char text[4];
    for (auto b : bytes) {
        // An empty output marks the first byte, the one that takes no leading space.
        std::snprintf(text, sizeof text, out.empty() ? "%02X" : " %02X", static_cast<unsigned>(b));
        out += text;
    }
    return out;
}

// Success carries no data, so it becomes an empty object; a failure passes its error on unchanged.
Answer done(const SimHid::Result& result) {
    if (!result) return std::unexpected(result.error());
    return Json::object();
}

// The optional "index" of a request: a device index 1 to 255.
std::expected<std::optional<std::uint8_t>, Error> index(const Json& request) {
    // A missing key is not an error: the empty optional leaves the choice of mouse to the world.
    if (!C::has(request, "index")) return std::optional<std::uint8_t>();
    auto n = KESTRILO_TRY(C::integer(request, "index"));
    // Checked before the cast to eight bits, which would turn 256 into 0 and address another
    // index.
    if (n < 1 || n > 255) return fail("\"index\" is out of range");
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(n));
}

// Both limits are allowed values. Callers narrow the result with a plain cast, so the limits they
// pass must fit the type they cast to.
std::expected<std::int64_t, Error> bounded(const Json& request, const char* key, std::int64_t min,
                                           std::int64_t max) {
    auto n = KESTRILO_TRY(C::integer(request, key));
    if (n < min || n > max) return fail("\"" + std::string(key) + "\" is out of range");
    return n;
}

// A request on one mouse: runs `act(device, index)` once both keys read.
template <class F>
Answer onMouse(const Json& request, F act) {
    // The device is read first, so a request with both keys wrong reports the device. The index is
    // still optional when it reaches the action, which must handle or pass on an empty one.
    auto device = KESTRILO_TRY(C::string(request, "device"));
    auto at = KESTRILO_TRY(index(request));
    return act(device, at);
}

// Identifiers are written as hex text and measurements as plain numbers. Charging is derived:
// battery status 1 and 2 both count, although hidBattery itself sets only 1 or 0.
Json mouseJson(const VirtualMouseSpec& m) {
    Json controls = Json::array();
    for (const auto& c : m.controls) {
        // A remap of 0 means that there is none and is written as null, so a client never sees
        // "0x0000" as a target.
        controls.push_back({{"cid", hex4(c.cid)},
                            {"diverted", c.diverted},
                            {"rawXYDiverted", c.rawXYDiverted},
                            {"remap", c.remap ? Json(hex4(c.remap)) : Json(nullptr)},
                            {"held", c.held}});
    }
    return {{"name", m.name},
            {"productId", hex4(m.productId)},
            {"battery", m.unifiedBattery.percent},
            {"charging", m.unifiedBattery.status == 1 || m.unifiedBattery.status == 2},
            {"dpi", m.dpi.current},
            {"liftOff", m.dpi.liftOff},
            {"intervalMs", m.reportRate.intervalMs},
            {"rateIndex", m.reportRate.rateIndex},
            {"onboardMode", m.onboardMode},
            {"smartShift", {{"mode", m.smartShift.mode}, {"autoDisengage", m.smartShift.autoDisengage},
                            {"torque", m.smartShift.torque}}},
            {"hiResWheelMode", m.hiResWheelMode},
            {"thumbWheelDirection", m.thumbWheel.direction},
            {"controls", controls}};
}

const char* outcomeText(SimHidRequest::Outcome o) {
    // There is no default case, so a compiler that checks switches can point out an outcome added
    // to the enum without a text here.
    switch (o) {
        case SimHidRequest::Outcome::answered: return "answered";
        case SimHidRequest::Outcome::error: return "error";
        case SimHidRequest::Outcome::late: return "late";
        case SimHidRequest::Outcome::unanswered: return "unanswered";
        case SimHidRequest::Outcome::writeFailed: return "writeFailed";
        case SimHidRequest::Outcome::ignored: return "ignored";
    }
    // Reached only with a value outside the enumerators; the function has to return something on
    // that path too.
    return "answered";
}

// Builds the whole fault before anything is stored, so a request with one bad field adds no fault
// at all. Only the kind is required.
std::expected<HidFault, Error> readFault(const Json& request) {
    auto kind = KESTRILO_TRY(C::string(request, "kind"));
    HidFault fault;
    if (kind == "silence") fault.kind = HidFault::Kind::silence;
    else if (kind == "late") fault.kind = HidFault::Kind::late;
    else if (kind == "hidpp20Error") fault.kind = HidFault::Kind::hidpp20Error;
    else if (kind == "hidpp10Error") fault.kind = HidFault::Kind::hidpp10Error;
    else if (kind == "writeFails") fault.kind = HidFault::Kind::writeFails;
    else return fail("\"kind\" is silence, late, hidpp20Error, hidpp10Error or writeFails");
    // Reads one optional whole number from 0 to max into an optional target. The return value is
    // the error text, so an empty result means success, and an absent key is a success that leaves
    // the target as it was.
    const auto field = [&](const char* key, std::int64_t max, auto& target) -> std::optional<std::string> {
        if (!C::has(request, key)) return std::nullopt;
        auto n = bounded(request, key, 0, max);
        if (!n) return n.error().message;
        // The type comes from what the target would hold, and the target may be empty because
        // decltype does not evaluate it. The range check comes first: a "code" of 300 is refused,
        // where the cast alone would make it 44.
        target = static_cast<std::remove_reference_t<decltype(*target)>>(*n);
        return std::nullopt;
    };
    // Read into optionals of their own so that a field left out can be told from one given as 0.
    std::optional<std::uint8_t> code, status;
    std::optional<int> times;
    // The braces run all six reads, in the order written, before the loop looks at any result.
    // With several bad fields the first one in this list is reported.
    for (auto error : {field("deviceIndex", 0xFF, fault.device), field("feature", 0xFFFF, fault.feature),
                       field("function", 0x0F, fault.function), field("code", 0xFF, code),
                       field("status", 0xFF, status), field("times", 1'000'000, times)}) {
        if (error) return fail(*error);
    }
    // Without the tests, a request that leaves these out would have no value to copy; this way the
    // fault keeps the values it was constructed with.
    if (code) fault.code = *code;
    if (status) fault.status = *status;
    fault.times = times;
    if (C::has(request, "delay")) {
        // The error from reading the number is dropped: a delay of the wrong type and one out of
        // range get the same message. Both 0 and 3600 are accepted.
        auto seconds = C::number(request, "delay");
        if (!seconds || *seconds < 0 || *seconds > 3600) return fail("\"delay\" is 0 to 3600 s");
        fault.delay = platform::seconds(*seconds);
    }
    return fault;
}

}  // namespace

// The commands take only weak references to the world, so the caller must keep it alive for them
// to do anything. The order of the vector is the order of registration.
std::vector<Subscription> SimHidCommands::registerAll(const std::shared_ptr<SimHid>& hid, ControlCommands& commands) {
    std::vector<Subscription> subs;
    const std::weak_ptr<SimHid> weak = hid;
    // Every command holds the world weakly: a socket may outlive it.
    const auto with = [weak](auto body) {
        return [weak, body](const Json& request) -> Answer {
            // The strong reference lasts until the body has returned, so the world cannot be
            // destroyed in the middle of a command.
            auto h = weak.lock();
            if (!h) return fail("the HID world is gone");
            return body(*h, request);
        };
    };

    subs.push_back(commands.addSync("hidDevices", "the HID interfaces and their mice", with([](SimHid& h, const Json&) -> Answer {
        Json list = Json::array();
        for (const auto& key : h.keys()) {
            Json mice = Json::array();
            // An int, because an eight-bit counter would wrap from 255 to 0 and the loop would
            // never end. Only 1 to 6 and 255 are looked up; an index without a mouse is left out
            // of the list.
            for (int i = 1; i <= 255; ++i) {
                if (i > 6 && i < 255) continue;
                if (auto m = h.mouseState(key, static_cast<std::uint8_t>(i))) mice.push_back({{"index", i}, {"name", m->name}});
            }
            list.push_back({{"device", key}, {"plugged", h.isPlugged(key)}, {"mice", mice}});
        }
        return Json{{"devices", list}};
    })));
    subs.push_back(commands.addSync("hidLoad", "adds the interfaces of the scenario file \"path\"",
                                    with([](SimHid& h, const Json& request) -> Answer {
                                        auto path = KESTRILO_TRY(C::string(request, "path"));
                                        return done(h.loadScenarioFile(path));
                                    })));
    // Two commands that differ in one flag share a body. The flag is captured by value because the
    // handler runs long after this loop and its table are gone.
    for (auto [name, summary, plugIn] : {std::tuple{"hidPlug", "plugs the interface \"device\" in", true},
                                         std::tuple{"hidUnplug", "unplugs the interface \"device\"", false}}) {
        subs.push_back(commands.addSync(name, summary, with([plugIn](SimHid& h, const Json& request) -> Answer {
            auto device = KESTRILO_TRY(C::string(request, "device"));
            return done(plugIn ? h.plug(device) : h.unplug(device));
        })));
    }
    // Built like the plug pair. An absent index goes through to the world as an empty optional.
    for (auto [name, summary, up] : {std::tuple{"hidConnect", "the link of mouse \"index\" of \"device\" comes up", true},
                                     std::tuple{"hidDisconnect", "the link of mouse \"index\" of \"device\" goes down", false}}) {
        subs.push_back(commands.addSync(name, summary, with([up](SimHid& h, const Json& request) -> Answer {
            return onMouse(request, [&](const std::string& d, std::optional<std::uint8_t> i) {
                return done(up ? h.connect(d, i) : h.disconnect(d, i));
            });
        })));
    }
    for (auto [name, summary, down] :
         {std::tuple{"hidPress", "presses \"button\" (gesture, modeShift or a control id) of a mouse", true},
          std::tuple{"hidRelease", "releases \"button\" of a mouse", false}}) {
        subs.push_back(commands.addSync(name, summary, with([down](SimHid& h, const Json& request) -> Answer {
            return onMouse(request, [&](const std::string& d, std::optional<std::uint8_t> i) -> Answer {
                auto button = KESTRILO_TRY(C::string(request, "button"));
                // The button's name is resolved on the addressed mouse, since the same name can
                // stand for different controls on different mice. Press and release then both work
                // with the control id.
                const auto cid = h.control(d, i, button);
                if (!cid) return fail("the mouse has no button " + button);
                return done(down ? h.press(d, i, *cid) : h.release(d, i, *cid));
            });
        })));
    }
    subs.push_back(commands.addSync("hidMove", "moves a mouse by \"dx\", \"dy\" counts",
                                    with([](SimHid& h, const Json& request) -> Answer {
        return onMouse(request, [&](const std::string& d, std::optional<std::uint8_t> i) -> Answer {
            // Both distances are read before the mouse moves, so a bad "dy" cannot leave half a
            // motion behind. The limits lie well within 32 bits, so the casts below lose nothing.
            auto dx = KESTRILO_TRY(bounded(request, "dx", -1'000'000, 1'000'000));
            auto dy = KESTRILO_TRY(bounded(request, "dy", -1'000'000, 1'000'000));
            return done(h.move(d, i, static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy)));
        });
    })));
    subs.push_back(commands.addSync("hidBattery", "sets a mouse's battery \"percent\" and \"charging\"",
                                    with([](SimHid& h, const Json& request) -> Answer {
        return onMouse(request, [&](const std::string& d, std::optional<std::uint8_t> i) -> Answer {
            auto percent = KESTRILO_TRY(bounded(request, "percent", 0, 100));
            // Leaving the key out means not charging, so a request with only a percentage also
            // ends a charging state set earlier.
            bool charging = false;
            if (C::has(request, "charging")) {
                auto c = KESTRILO_TRY(C::boolean(request, "charging"));
                charging = c;
            }
            return done(h.editMouse(d, i, [&](VirtualMouseSpec& m) {
                // Both battery forms are set together so that they agree on level and charging. A
                // percentage of 50 gives 3500 + 50 * 7 = 3850 mV.
                m.unifiedBattery.percent = static_cast<std::uint8_t>(percent);
                m.unifiedBattery.status = charging ? 1 : 0;
                // 3500 mV is empty and 4200 mV full for a voltage battery.
                m.batteryVoltage.millivolts = static_cast<std::uint16_t>(3500 + percent * 7);
                m.batteryVoltage.flags = charging ? 0x80 : 0x00;
            }));
        });
    })));
    subs.push_back(commands.addSync("hidMouse", "the state of a mouse", with([](SimHid& h, const Json& request) -> Answer {
        return onMouse(request, [&](const std::string& d, std::optional<std::uint8_t> i) -> Answer {
            auto m = h.mouseState(d, i);
            if (!m) return fail("no mouse on " + d);
            return Json{{"mouse", mouseJson(*m)}};
        });
    })));
    subs.push_back(commands.addSync("hidFault", "adds a fault to \"device\"", with([](SimHid& h, const Json& request) -> Answer {
        auto device = KESTRILO_TRY(C::string(request, "device"));
        // Parsed completely before the world is called, so the interface never receives a partly
        // read fault.
        auto fault = KESTRILO_TRY(readFault(request));
        return done(h.addFault(device, fault));
    })));
    subs.push_back(commands.addSync("hidClearFaults", "removes the faults of \"device\"",
                                    with([](SimHid& h, const Json& request) -> Answer {
                                        auto device = KESTRILO_TRY(C::string(request, "device"));
                                        return done(h.clearFaults(device));
                                    })));
    subs.push_back(commands.addSync("hidRequests", "the HID++ requests the interfaces received, in order",
                                    with([](SimHid& h, const Json&) -> Answer {
        Json list = Json::array();
        // A feature index that could not be resolved is written as null rather than as a number,
        // which keeps it apart from feature 0x0000.
        for (const auto& r : h.requests()) {
            const std::string params = hexBytes(r.params);
            list.push_back({{"device", r.interface},
                            {"index", r.device},
                            {"featureIndex", r.featureIndex},
                            {"feature", r.feature ? Json(hex4(*r.feature)) : Json(nullptr)},
                            {"function", r.function},
                            {"params", params},
                            {"outcome", outcomeText(r.outcome)}});
        }
        return Json{{"requests", list}};
    })));
    subs.push_back(commands.addSync("hidClearRequests", "forgets the request log", with([](SimHid& h, const Json&) -> Answer {
        h.clearRequests();
        return Json::object();
    })));
    return subs;
}

}  // namespace kestrilo::platform::sim
