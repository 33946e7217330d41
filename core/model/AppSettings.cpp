/*
 * Builds the default settings and converts the whole configuration to and from JSON. Reading
 * starts from a default-constructed AppSettings and overwrites a field only when its key yields a
 * usable value, so an incomplete or partly wrong document still gives complete settings. toJSON
 * and fromJSON name the same keys by hand: a new field has to be added to both, or it is lost on a
 * round trip.
 */
#include "core/model/AppSettings.h"

#include "core/model/KnownGames.h"
#include "core/json/Fields.h"

namespace kestrilo {

// Runs as the initializer of `games`, so each default-constructed AppSettings gets its own copy of
// the catalog names.
std::vector<std::string> AppSettings::defaultGames() {
    std::vector<std::string> names;
    for (const auto& entry : KnownGames::entries()) names.emplace_back(entry.exe);
    return names;
}

// Binds only the five fixed slots and leaves `shapes` empty. The triggers differ, F13 for back and
// F14 for forward, so the two buttons can be told apart.
std::map<std::string, ButtonConfig> AppSettings::defaultButtons() {
    ButtonConfig backButton;
    backButton.trigger = "F13";
    backButton.tap = GestureAction::mouse("Back");
    backButton.up = GestureAction::keys("Cmd+Shift+2", "Shottr area");
    backButton.down = GestureAction::keys("Cmd+Shift+5", "Shottr colour");
    backButton.left = GestureAction::keys("Alt+Cmd+I", "DevTools");
    backButton.right = GestureAction::keys("Cmd+Shift+4", "Shottr text");

    ButtonConfig forwardButton;
    forwardButton.trigger = "F14";
    forwardButton.tap = GestureAction::mouse("Forward");
    forwardButton.up = GestureAction::keys("Ctrl+Up", "Mission Control");
    forwardButton.down = GestureAction::keys("Ctrl+Down", "App windows");
    forwardButton.left = GestureAction::keys("Ctrl+Left", "Previous space");
    forwardButton.right = GestureAction::keys("Ctrl+Right", "Next space");

    // The map's keys are std::string, so the string_view constants need an explicit conversion.
    return {{std::string(back), std::move(backButton)}, {std::string(forward), std::move(forwardButton)}};
}

json::Value AppSettings::toJSON() const {
    // append does not look for an existing key, which is fine here because the keys below are all
    // distinct. Their order is the order in the written text.
    json::Object o;
    o.append("version", version);
    o.append("enabled", enabled);
    // Stored as text and not as the enum's number, so reordering the enum does not change what
    // saved documents mean.
    o.append("triggerMode", std::string(rawValue(triggerMode)));
    o.append("freezeCursor", freezeCursor);
    o.append("fireWhileHolding", fireWhileHolding);
    o.append("gestureDistanceMm", gestureDistanceMm);
    o.append("dpi", dpi);
    o.append("pauseInGames", pauseInGames);
    o.append("pauseInFullscreen", pauseInFullscreen);
    o.append("games", json::arrayOf(games));
    o.append("startWithWindows", startWithWindows);
    o.append("autoUpdate", autoUpdate);
    o.append("colorway", colorway);
    o.append("devices", json::objectOf(devices));
    o.append("knownMice", json::objectOf(knownMice));
    o.append("gamePaths", json::objectOf(gamePaths));
    o.append("buttons", json::objectOf(buttons));
    return o;
}

json::Result<AppSettings> AppSettings::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a settings document must be an object");
    // Supplies the fallback for each key that is missing or cannot be read.
    AppSettings s;
    // Works for both optional and expected results, since it only tests and dereferences them. A
    // failed read is dropped without a message: if `dpi` yields nothing, it stays at 800.
    const auto keep = [](auto& field, auto read) {
        if (read) field = std::move(*read);
    };
    keep(s.version, json::readInt(v.find("version")));
    keep(s.enabled, json::readBool(v.find("enabled")));
    // decodeTriggerMode takes a reference, so the missing key has to be ruled out first.
    if (const json::Value* mode = v.find("triggerMode")) keep(s.triggerMode, decodeTriggerMode(*mode));
    keep(s.freezeCursor, json::readBool(v.find("freezeCursor")));
    keep(s.fireWhileHolding, json::readBool(v.find("fireWhileHolding")));
    keep(s.gestureDistanceMm, json::readNumber(v.find("gestureDistanceMm")));
    keep(s.dpi, json::readInt(v.find("dpi")));
    keep(s.pauseInGames, json::readBool(v.find("pauseInGames")));
    keep(s.pauseInFullscreen, json::readBool(v.find("pauseInFullscreen")));
    // A list that is read replaces the default catalog and is not merged with it, so games the
    // user removed stay removed.
    keep(s.games, json::readList<std::string>(v.find("games"), json::stringElement));
    keep(s.startWithWindows, json::readBool(v.find("startWithWindows")));
    keep(s.autoUpdate, json::readBool(v.find("autoUpdate")));
    keep(s.colorway, json::readString(v.find("colorway")));
    keep(s.devices, json::readMap<DeviceSettings>(v.find("devices"), DeviceSettings::fromJSON));
    keep(s.knownMice, json::readMap<KnownMouse>(v.find("knownMice"), KnownMouse::fromJSON));
    keep(s.gamePaths, json::readMap<std::string>(v.find("gamePaths"), json::stringElement));
    // Replaces the default map as a whole too: a document whose `buttons` holds only "back" leaves
    // no entry for "forward".
    keep(s.buttons, json::readMap<ButtonConfig>(v.find("buttons"), ButtonConfig::fromJSON));
    return s;
}

}  // namespace kestrilo
