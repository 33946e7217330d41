/*
 * Turns the last agreed revision, document and kept table into JSON text and back, and keeps that
 * text in one file per directory. Saving runs from the JSON tree to text to an atomic write, and
 * reading runs from bytes to a parsed tree to the checked fields. Both paths are noexcept:
 * failures come back as values or end up as a log line.
 */
#include "core/sync/SyncBase.h"

#include <fmt/format.h>

#include <cerrno>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"

namespace kestrilo {

namespace {

// The kept table is an object of objects; anything else reads as empty.
SettingsSync::Gestures readKept(const json::Value* v) {
    SettingsSync::Gestures out;
    const json::Object* buttons = v ? v->asObject() : nullptr;
    if (!buttons) return out;
    for (const json::Member& button : *buttons) {
        const json::Object* slots = button.value.asObject();
        // One malformed button empties the whole table, including the buttons already collected:
        // {"a": {}, "b": 3} gives no entries, not just "a".
        if (!slots) return {};
        SettingsSync::Slots entries;
        for (const json::Member& slot : *slots) {
            auto tree = JSONValue::fromJSON(slot.value);
            if (!tree) return {};
            entries.insert_or_assign(slot.key, std::move(*tree));
        }
        out.insert_or_assign(button.key, std::move(entries));
    }
    return out;
}

}  // namespace

json::Result<SyncBase> SyncBase::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a sync base must be an object");
    const json::Value* revision = v.find("revision");
    const auto number = revision ? revision->asInt64() : std::nullopt;
    if (!number) return json::fail("a sync base needs a whole revision");
    const json::Value* document = v.find("document");
    if (!document || !document->isObject()) return json::fail("a sync base needs a document object");
    auto decoded = KESTRILO_TRY(SyncDocument::fromJSON(*document));
    // A malformed kept table can't fail the decoding: revision and document stay usable and the
    // table alone is lost.
    return SyncBase{*number, std::move(decoded), readKept(v.find("kept"))};
}

// The keys must stay the ones fromJSON looks up. "kept" is written even when the table is empty.
json::Value SyncBase::toJSON() const {
    json::Object keptObject;
    for (const auto& [button, slots] : kept) {
        json::Object entries;
        for (const auto& [direction, slot] : slots) entries.append(direction, slot.toJSON());
        keptObject.append(button, std::move(entries));
    }
    json::Object o;
    o.append("revision", revision);
    o.append("document", document.toJSON());
    o.append("kept", std::move(keptObject));
    return o;
}

std::expected<std::optional<SyncBase>, platform::Error> SyncBase::read(const std::filesystem::path& directory,
                                                                       const FileReader& readFile) noexcept {
    try {
        const std::filesystem::path file = directory / fileName;
        auto bytes = readFile(file);
        if (!bytes) {
            // Nothing there, or something that is not a file: no base. A
            // file that failed to open or read is one to try again.
            if (!FileSystem::isReadFailure(bytes.error())) return std::nullopt;
            return std::unexpected(std::move(bytes.error()));
        }
        auto tree = json::parse(*bytes);
        // Damaged content counts as no base, not as an error. SettingsSyncer ends an operation on
        // an error, so a file that stays damaged would block every later sync before a save could
        // replace it.
        if (!tree) return std::nullopt;
        auto base = fromJSON(*tree);
        if (!base) return std::nullopt;
        return std::optional<SyncBase>(std::move(*base));
    } catch (...) {
        // Only memory can run out here: a sync to try again later.
        return std::unexpected(platform::Error::fromErrno(fmt::format("read {}", fileName), ENOMEM));
    }
}

std::optional<SyncBase> SyncBase::load(const std::filesystem::path& directory) noexcept {
    auto base = read(directory);
    // Nothing is answered in two cases: the read failed, or it succeeded and found no usable base.
    return base ? std::move(*base) : std::nullopt;
}

void SyncBase::save(const std::filesystem::path& directory) const noexcept {
    try {
        auto fail = [](const std::string& reason) {
            Diag::log([&] { return fmt::format("sync: SAVE BASE FAILED {}", reason); });
        };
        if (auto made = FileSystem::createDirectories(directory); !made) return fail(made.error().message);
        // The text is complete before the stored file is touched, so a base that can't be written
        // as JSON leaves the old one in place.
        auto text = json::write(toJSON(), json::Layout::Pretty);
        if (!text) return fail(text.error().message);
        FileSystem::removeLeftoverTemporariesOf(directory / fileName);
        if (auto written = FileSystem::writeAtomically(directory / fileName, *text); !written)
            return fail(written.error().message);
    } catch (const std::exception& e) {
        // Without this catch, an exception would leave a noexcept function and end the program.
        Diag::log([&] { return fmt::format("sync: SAVE BASE FAILED {}", e.what()); });
    }
}

}  // namespace kestrilo
