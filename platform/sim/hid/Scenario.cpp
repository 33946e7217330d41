/*
 * Turns the JSON text of a scenario into the list of simulated HID interfaces it describes, or
 * into an error that names the path to the faulty value. parseScenario() reads the mice first,
 * then the interfaces, which refer to those mice by name. Every value is reached through a Reader,
 * which checks type and range and throws Bad at the first mistake; parseScenario() catches that
 * and returns it as an error. Optional keys that are left out keep the defaults of the spec they
 * would have filled.
 */
#include "platform/sim/hid/Scenario.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrilo::platform::sim {

namespace {

using Json = nlohmann::json;

// A failed read: the path to the value and what is wrong with it.
struct Bad {
    // Path first, for example "scenario.interfaces[0].key: expected a text".
    std::string message;
};

// One JSON value together with the path that led to it. The value is held by reference, so the
// parsed root must outlive its Readers; the path is a copy, so a temporary Reader can hand out
// further ones.
class Reader {
public:
    Reader(const Json& value, std::string path) : value_(value), path_(std::move(path)) {}

    const Json& value() const { return value_; }
    const std::string& path() const { return path_; }
    [[noreturn]] void fail(const std::string& what) const { throw Bad{path_ + ": " + what}; }

    // An object whose keys are all among `allowed`.
    void expectObject(std::initializer_list<std::string_view> allowed) const {
        if (!value_.is_object()) fail("expected an object");
        // Refusing unknown keys turns a misspelt optional key into an error, where it would
        // otherwise silently leave the default in place.
        for (const auto& [key, _] : value_.items()) {
            if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
            // The file may be anything readable: its own keys are named only
            // once its top level has shown it to be a scenario.
            if (path_ != "scenario") fail("unknown key \"" + key + "\"");
            std::string names;
            // Gives "scenario: a key other than mice, interfaces, comment", without the key that
            // was found.
            for (auto name : allowed) names += (names.empty() ? "" : ", ") + std::string(name);
            fail("a key other than " + names);
        }
    }
    // A key set to null counts as present. A value that is no object has no keys, so at(key) on it
    // fails with "missing".
    bool has(const char* key) const { return value_.contains(key); }
    Reader at(const char* key) const {
        if (!value_.contains(key)) fail(std::string("missing \"") + key + "\"");
        return Reader(value_.at(key), path_ + "." + key);
    }
    Reader at(std::size_t i) const { return Reader(value_.at(i), path_ + "[" + std::to_string(i) + "]"); }

    // Takes a JSON integer, or a text in decimal or, after 0x, in hexadecimal, since JSON has no
    // hexadecimal numbers: 16514 and "0x4082" give the same value. A number with a fraction is
    // refused.
    std::int64_t integer(std::int64_t min, std::int64_t max) const {
        std::int64_t n = 0;
        if (value_.is_number_integer()) {
            n = value_.get<std::int64_t>();
        } else if (value_.is_string()) {
            const auto& text = value_.get_ref<const std::string&>();
            std::string_view digits = text;
            int base = 10;
            if (digits.starts_with("0x") || digits.starts_with("0X")) {
                // from_chars does not accept the prefix itself, even with base 16.
                digits.remove_prefix(2);
                base = 16;
            }
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
            // The whole text has to be used up: "12ab" stops at the a and fails. A text too large
            // for 64 bits fails here too, through ec.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) fail("not a number");
        } else {
            fail("expected an integer");
        }
        // An unsigned JSON number above the signed 64-bit range has turned negative by now and is
        // refused as well, because the ranges asked for in this code start at 0 or 1.
        if (n < min || n > max) fail("out of range " + std::to_string(min) + "..." + std::to_string(max));
        return n;
    }
    // The range check comes before the cast, so narrowing loses nothing: 256 is an error, not 0.
    std::uint8_t byte() const { return static_cast<std::uint8_t>(integer(0, 0xFF)); }
    std::uint16_t word() const { return static_cast<std::uint16_t>(integer(0, 0xFFFF)); }
    bool boolean() const {
        if (!value_.is_boolean()) fail("expected true or false");
        return value_.get<bool>();
    }
    std::string text() const {
        if (!value_.is_string()) fail("expected a text");
        return value_.get<std::string>();
    }
    // Fails on anything but a list, so the loops that run up to size() need no type check of their
    // own.
    std::size_t size() const {
        if (!value_.is_array()) fail("expected a list");
        return value_.size();
    }

private:
    const Json& value_;
    std::string path_;
};

// Leaves the field at its default when the key is missing. A null is handed to read, which refuses
// it; property() below treats null differently.
template <class T, class F>
void optional(const Reader& r, const char* key, T& field, F read) {
    if (r.has(key)) field = read(r.at(key));
}

// Accepts a name from the table or the raw byte, so values without a name can be given too. With
// {"mouse", 3}, "mouse" and "0x03" both give 3, while an unlisted word goes on to byte() and fails
// there as "not a number".
std::uint8_t enumerated(const Reader& r, const std::map<std::string, std::uint8_t>& names) {
    if (r.value().is_string()) {
        const auto it = names.find(r.text());
        if (it != names.end()) return it->second;
    }
    return r.byte();
}

// Only "cid" is required of a control.
VirtualControl readControl(const Reader& r) {
    r.expectObject({"cid", "task", "flags", "additionalFlags", "position", "group", "groupMask", "diverted",
                    "rawXYDiverted", "remap"});
    VirtualControl c;
    c.cid = r.at("cid").word();
    optional(r, "task", c.taskId, [](const Reader& v) { return v.word(); });
    optional(r, "flags", c.flags, [](const Reader& v) { return v.byte(); });
    optional(r, "additionalFlags", c.additionalFlags, [](const Reader& v) { return v.byte(); });
    optional(r, "position", c.position, [](const Reader& v) { return v.byte(); });
    optional(r, "group", c.group, [](const Reader& v) { return v.byte(); });
    optional(r, "groupMask", c.groupMask, [](const Reader& v) { return v.byte(); });
    optional(r, "diverted", c.diverted, [](const Reader& v) { return v.boolean(); });
    optional(r, "rawXYDiverted", c.rawXYDiverted, [](const Reader& v) { return v.boolean(); });
    optional(r, "remap", c.remap, [](const Reader& v) { return v.word(); });
    return c;
}

// Requires "name", "productId" and "features". In the nested groups each key is optional by
// itself, so giving only "percent" for the battery leaves its other fields at their defaults.
VirtualMouseSpec readMouse(const Reader& r) {
    r.expectObject({"name", "productId", "kind", "features", "unifiedBattery", "batteryVoltage", "dpi",
                    "reportRate", "onboardMode", "smartShift", "hiResWheelMode", "thumbWheel", "controls"});
    VirtualMouseSpec m;
    m.name = r.at("name").text();
    m.productId = r.at("productId").word();
    optional(r, "kind", m.deviceType, [](const Reader& v) { return enumerated(v, {{"keyboard", 0}, {"mouse", 3}}); });
    const Reader features = r.at("features");
    std::set<std::uint16_t> seen;
    for (std::size_t i = 0; i < features.size(); ++i) {
        // A feature id, or [feature id, version].
        const Reader entry = features.at(i);
        const bool withVersion = entry.value().is_array();
        // size() fails on a value that is no list, so withVersion has to be tested first.
        if (withVersion && entry.size() != 2) entry.fail("a feature is an id or [id, version]");
        // The index is spelled std::size_t{0} because a plain 0 could also convert to a null const
        // char* and make the call to at() ambiguous.
        const auto id = withVersion ? entry.at(std::size_t{0}).word() : entry.word();
        // insert().second is false when the id was already there, which catches the repeat in the
        // same step.
        if (id == FeatureId::root || !seen.insert(id).second) entry.fail("the root or a repeated feature");
        // The order of the file is kept. A version is stored only for entries that give one.
        m.features.push_back(id);
        if (withVersion) m.featureVersions[id] = entry.at(std::size_t{1}).byte();
    }
    // Allows 254 entries. If the root takes index 0 and these follow it, the highest index is
    // 0xFE, which stays clear of the 0xFF that marks a HID++ 2.0 error.
    if (features.size() > 0xFE) features.fail("too many features");
    if (r.has("unifiedBattery")) {
        const Reader b = r.at("unifiedBattery");
        b.expectObject({"percent", "level", "status", "externalPower"});
        optional(b, "percent", m.unifiedBattery.percent, [](const Reader& v) { return v.byte(); });
        optional(b, "level", m.unifiedBattery.level, [](const Reader& v) { return v.byte(); });
        optional(b, "status", m.unifiedBattery.status, [](const Reader& v) {
            return enumerated(v, {{"discharging", 0}, {"charging", 1}, {"chargingSlowly", 2}, {"full", 3}, {"error", 4}});
        });
        optional(b, "externalPower", m.unifiedBattery.externalPower, [](const Reader& v) { return v.boolean(); });
    }
    if (r.has("batteryVoltage")) {
        const Reader b = r.at("batteryVoltage");
        b.expectObject({"millivolts", "flags"});
        optional(b, "millivolts", m.batteryVoltage.millivolts, [](const Reader& v) { return v.word(); });
        optional(b, "flags", m.batteryVoltage.flags, [](const Reader& v) { return v.byte(); });
    }
    if (r.has("dpi")) {
        const Reader d = r.at("dpi");
        d.expectObject({"current", "default", "list", "liftOff"});
        optional(d, "current", m.dpi.current, [](const Reader& v) { return v.word(); });
        optional(d, "default", m.dpi.defaultDpi, [](const Reader& v) { return v.word(); });
        optional(d, "liftOff", m.dpi.liftOff, [](const Reader& v) { return v.byte(); });
        if (d.has("list")) {
            const Reader list = d.at("list");
            // A given list replaces the default one instead of adding to it, so an empty list
            // leaves no entries.
            m.dpi.list.clear();
            for (std::size_t i = 0; i < list.size(); ++i) {
                const Reader entry = list.at(i);
                if (entry.value().is_object()) {
                    entry.expectObject({"step"});
                    // The three top bits mark a step, and the low 13 bits hold its size, hence the
                    // limit 0x1FFF. The list [400, {"step": 50}, 3200] becomes 0x0190, 0xE032,
                    // 0x0C80.
                    m.dpi.list.push_back(static_cast<std::uint16_t>(0xE000 | entry.at("step").integer(0, 0x1FFF)));
                } else {
                    // The limit 0xDFFF keeps a plain value from having all three top bits set and
                    // so passing for a step.
                    m.dpi.list.push_back(static_cast<std::uint16_t>(entry.integer(1, 0xDFFF)));
                }
            }
        }
    }
    if (r.has("reportRate")) {
        const Reader rate = r.at("reportRate");
        rate.expectObject({"intervalMask", "intervalMs", "rateMask", "rateIndex"});
        optional(rate, "intervalMask", m.reportRate.intervalMask, [](const Reader& v) { return v.byte(); });
        optional(rate, "intervalMs", m.reportRate.intervalMs, [](const Reader& v) { return v.byte(); });
        optional(rate, "rateMask", m.reportRate.rateMask, [](const Reader& v) { return v.word(); });
        optional(rate, "rateIndex", m.reportRate.rateIndex, [](const Reader& v) { return v.byte(); });
    }
    optional(r, "onboardMode", m.onboardMode, [](const Reader& v) { return enumerated(v, {{"onboard", 1}, {"host", 2}}); });
    if (r.has("smartShift")) {
        const Reader s = r.at("smartShift");
        s.expectObject({"mode", "autoDisengage", "torque"});
        optional(s, "mode", m.smartShift.mode, [](const Reader& v) { return enumerated(v, {{"free", 1}, {"ratchet", 2}}); });
        optional(s, "autoDisengage", m.smartShift.autoDisengage, [](const Reader& v) { return v.byte(); });
        optional(s, "torque", m.smartShift.torque, [](const Reader& v) { return v.byte(); });
    }
    optional(r, "hiResWheelMode", m.hiResWheelMode, [](const Reader& v) { return v.byte(); });
    if (r.has("thumbWheel")) {
        const Reader t = r.at("thumbWheel");
        t.expectObject({"reporting", "direction"});
        optional(t, "reporting", m.thumbWheel.reporting, [](const Reader& v) { return v.byte(); });
        optional(t, "direction", m.thumbWheel.direction, [](const Reader& v) { return v.byte(); });
    }
    if (r.has("controls")) {
        const Reader controls = r.at("controls");
        for (std::size_t i = 0; i < controls.size(); ++i) m.controls.push_back(readControl(controls.at(i)));
    }
    return m;
}

// The names are matched exactly, including case. No return is needed after fail(), which is marked
// noreturn.
VirtualInterfaceSpec::Kind readKind(const Reader& r) {
    const std::string kind = r.text();
    using Kind = VirtualInterfaceSpec::Kind;
    if (kind == "receiver") return Kind::receiver;
    if (kind == "cableMouse") return Kind::cableMouse;
    if (kind == "bluetoothMouse") return Kind::bluetoothMouse;
    if (kind == "plain") return Kind::plain;
    r.fail("kind must be receiver, cableMouse, bluetoothMouse or plain");
}

// Three cases: a missing key leaves the field as it was, null empties it, and any other value
// replaces it. This lets a scenario describe an interface that lacks a property altogether.
template <class T, class F>
void property(const Reader& r, const char* key, std::optional<T>& field, F read) {
    if (!r.has(key)) return;
    const Reader v = r.at(key);
    if (v.value().is_null()) {
        field.reset();
    } else {
        field = read(v);
    }
}

// Builds one interface in a fixed order: kind and product id, then its mice, then the default
// properties derived from these, and last the properties the scenario overrides.
ScenarioDevice readInterface(const Reader& r, const std::map<std::string, VirtualMouseSpec>& mice) {
    r.expectObject({"key", "kind", "productId", "plugged", "product", "vendorId", "transport", "usagePairs", "paired",
                    "mouse"});
    ScenarioDevice device;
    auto& spec = device.spec;
    spec.key = r.at("key").text();
    spec.kind = readKind(r.at("kind"));
    const auto productId = r.at("productId").integer(0, 0xFFFF);
    // Returns a copy of the mouse, so two interfaces or pairings that name the same one each get
    // their own spec.
    const auto mouseNamed = [&](const Reader& v) {
        const auto it = mice.find(v.text());
        if (it == mice.end()) v.fail("no mouse \"" + v.text() + "\" in \"mice\"");
        return it->second;
    };
    using Kind = VirtualInterfaceSpec::Kind;
    if (spec.kind == Kind::receiver) {
        if (r.has("mouse")) r.fail("a receiver pairs its mice under \"paired\"");
        if (r.has("paired")) {
            const Reader paired = r.at("paired");
            std::set<std::int64_t> indexes;
            for (std::size_t i = 0; i < paired.size(); ++i) {
                const Reader p = paired.at(i);
                p.expectObject({"index", "mouse", "connected"});
                VirtualInterfaceSpec::Pairing pairing;
                // Pairing indexes run from 1 to 6. Each may be used once per receiver, but the
                // same mouse may be named under several.
                pairing.index = static_cast<std::uint8_t>(p.at("index").integer(1, 6));
                if (!indexes.insert(pairing.index).second) p.fail("index paired twice");
                pairing.mouse = mouseNamed(p.at("mouse"));
                optional(p, "connected", pairing.connected, [](const Reader& v) { return v.boolean(); });
                spec.paired.push_back(std::move(pairing));
            }
        }
    } else if (spec.kind != Kind::plain) {
        if (r.has("paired")) r.fail("only receivers pair mice");
        // Cable and Bluetooth mice must name their mouse; at() fails when the key is missing.
        spec.mouse = mouseNamed(r.at("mouse"));
    }
    // The name of the mouse is used for a cable or Bluetooth mouse; the last choice is left for a
    // plain interface, where spec.mouse is unset.
    std::string product = spec.kind == Kind::receiver ? "USB Receiver" : spec.mouse ? spec.mouse->name : "USB Mouse";
    // Assigns all the properties at once, so it must come before the property() calls below or it
    // would overwrite what they set.
    spec.properties = VirtualInterfaceSpec::defaultProperties(spec.kind, productId, std::move(product));
    optional(r, "plugged", device.plugged, [](const Reader& v) { return v.boolean(); });
    property(r, "product", spec.properties.product, [](const Reader& v) { return v.text(); });
    property(r, "vendorId", spec.properties.vendorId, [](const Reader& v) { return v.integer(0, 0xFFFF); });
    property(r, "transport", spec.properties.transport, [](const Reader& v) { return v.text(); });
    property(r, "usagePairs", spec.properties.usagePairs, [](const Reader& v) {
        std::vector<HidUsagePair> pairs;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const Reader pair = v.at(i);
            // Refuses a pair of the wrong length, and through size() anything that is no list. The
            // pairs given replace the default ones as a whole.
            if (pair.size() != 2) pair.fail("a usage pair is [page, usage]");
            pairs.push_back({pair.at(std::size_t{0}).integer(0, 0xFFFF), pair.at(std::size_t{1}).integer(0, 0xFFFF)});
        }
        return pairs;
    });
    return device;
}

}  // namespace

// Stops at the first mistake, so the result is either every interface of the scenario or one
// error, never a partial list. An empty "interfaces" list is valid and gives no devices.
std::expected<std::vector<ScenarioDevice>, Error> parseScenario(std::string_view text) {
    try {
        const Json root = Json::parse(text.begin(), text.end(), nullptr, true, true);
        const Reader r(root, "scenario");
        // "comment" is allowed but not read, so it may hold any value.
        r.expectObject({"mice", "interfaces", "comment"});
        std::map<std::string, VirtualMouseSpec> mice;
        if (r.has("mice")) {
            const Reader all = r.at("mice");
            // Needed because items() also walks a list, using the positions as keys, which would
            // turn "0" and "1" into mouse names.
            if (!all.value().is_object()) all.fail("expected an object");
            for (const auto& [name, value] : all.value().items()) {
                // Each mouse is read even if no interface names it, so a mistake in an unused one
                // still fails the scenario.
                mice.emplace(name, readMouse(Reader(value, all.path() + "." + name)));
            }
        }
        std::vector<ScenarioDevice> devices;
        std::set<std::string> keys;
        const Reader interfaces = r.at("interfaces");
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            devices.push_back(readInterface(interfaces.at(i), mice));
            // Keys must differ across the whole scenario; the error points at the later of the two
            // interfaces.
            if (!keys.insert(devices.back().spec.key).second) interfaces.at(i).fail("key used twice");
        }
        return devices;
    } catch (const Bad& bad) {
        // Bad does not derive from std::exception, so it needs this handler of its own. Its
        // message already starts with the path.
        return fail(bad.message);
    } catch (const Json::parse_error& e) {
        // The parser's own message quotes the text it read.
        return fail("scenario: not JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const std::exception& e) {
        // Json::parse_error derives from std::exception too, so its handler has to stay ahead of
        // this one, or the quoted text would end up in the message.
        return fail(std::string("scenario: ") + e.what());
    }
}

}  // namespace kestrilo::platform::sim
