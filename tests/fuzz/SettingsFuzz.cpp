// Settings documents and the records inside them, from JSON text.
// - Decoding never crashes, whatever the text.
// - Normalization is idempotent, and so is storing one model's settings.
// - What normalization produced encodes, decodes to the same settings and
//   encodes again to the same text; so does every decoded known-mouse and
//   device-settings record, whether it stands alone or inside a document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/Parser.h"
#include "core/model/AppSettings.h"
#include "core/model/DeviceSettings.h"
#include "core/model/KnownMouse.h"
#include "core/store/SettingsStore.h"
#include "core/text/Utf8.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using namespace kestrilo;

template <class Record>
void checkStable(const Record& record) {
    const auto text = SettingsStore::encoder().encode(record);
    KESTRILO_FUZZ_CHECK(text.has_value());
    KESTRILO_FUZZ_CHECK(text::isValidUtf8(*text));
    const auto back = SettingsStore::decoder().decode<Record>(*text);
    KESTRILO_FUZZ_CHECK(back.has_value());
    KESTRILO_FUZZ_CHECK(*back == record);
    const auto again = SettingsStore::encoder().encode(*back);
    KESTRILO_FUZZ_CHECK(again.has_value());
    KESTRILO_FUZZ_CHECK(*again == *text);
}

// Each record of the kind in `members` when it is an object of them.
template <class Record>
void checkEachMember(const json::Value* members) {
    const json::Object* object = members ? members->asObject() : nullptr;
    if (!object) return;
    for (const auto& member : *object) {
        if (auto record = Record::fromJSON(member.value)) checkStable(*record);
    }
}

void checkSettings(const json::Value& tree) {
    const auto decoded = AppSettings::fromJSON(tree);
    KESTRILO_FUZZ_CHECK(decoded.has_value() == tree.isObject());
    if (!decoded) return;
    const AppSettings normalized = SettingsStore::normalize(*decoded);
    KESTRILO_FUZZ_CHECK(SettingsStore::normalize(normalized) == normalized);
    checkStable(normalized);
    for (const auto& [model, device] : normalized.devices) {
        KESTRILO_FUZZ_CHECK(!device.isEmpty());
        KESTRILO_FUZZ_CHECK(DeviceSettings::modelName(model) == model);
    }
    // Storing one model's settings keeps the document normalized.
    for (const auto& [name, device] : decoded->devices) {
        const std::string model = DeviceSettings::modelName(name);
        KESTRILO_FUZZ_CHECK(DeviceSettings::modelName(model) == model);
        const AppSettings changed = AppSettings::settingDevice(model, device, normalized);
        KESTRILO_FUZZ_CHECK(SettingsStore::normalize(changed) == changed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto tree = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!tree) return 0;
    checkSettings(*tree);
    if (auto device = DeviceSettings::fromJSON(*tree)) checkStable(*device);
    if (auto mouse = KnownMouse::fromJSON(*tree)) checkStable(*mouse);
    checkEachMember<DeviceSettings>(tree->find("devices"));
    checkEachMember<KnownMouse>(tree->find("knownMice"));
    return 0;
}
