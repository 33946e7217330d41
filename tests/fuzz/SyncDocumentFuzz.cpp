// Sync documents and their three-way merge, from up to three JSON texts
// separated by the byte 0x1E (base, local, remote; an empty or unreadable
// base text means no base).
// - Merging never crashes, whatever the documents, and its result encodes
//   and decodes to the same document.
// - A merged document is a fixed point: merging it with itself, with or
//   without itself as base, changes nothing.
// - A document merged with itself as base and remote gives what merging it
//   without a base gives.
// - Applying the merge to the default settings gives normalized settings, and
//   the document extracted from them on top of the merge holds no null
//   member.
// - A sync base holding the merge reads back as it was written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/model/AppSettings.h"
#include "core/store/SettingsStore.h"
#include "core/sync/SettingsSync.h"
#include "core/sync/SyncBase.h"
#include "core/account/SyncDocument.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using namespace kestrilo;

std::optional<SyncDocument> documentOf(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return std::nullopt;
    auto doc = SyncDocument::fromJSON(*tree);
    KESTRILO_FUZZ_CHECK(doc.has_value() == tree->isObject());
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// A null object member at any depth; null array elements are data and stay.
bool holdsNullMember(const JSONValue& v) {
    if (const auto* o = v.object())
        for (const auto& [key, member] : *o)
            if (member.isNull() || holdsNullMember(member)) return true;
    if (const auto* a = v.array())
        for (const auto& element : *a)
            if (holdsNullMember(element)) return true;
    return false;
}

void checkEncodes(const SyncDocument& doc) {
    const auto text = json::write(doc.toJSON(), json::Layout::Pretty);
    KESTRILO_FUZZ_CHECK(text.has_value());
    const auto back = documentOf(*text);
    KESTRILO_FUZZ_CHECK(back.has_value());
    KESTRILO_FUZZ_CHECK(*back == doc);
}

void checkMerged(const SyncDocument& merged) {
    checkEncodes(merged);
    KESTRILO_FUZZ_CHECK(!holdsNullMember(JSONValue(merged.root)));
    KESTRILO_FUZZ_CHECK(SettingsSync::merge(merged, merged, merged) == merged);
    KESTRILO_FUZZ_CHECK(SettingsSync::merge(std::nullopt, merged, merged) == merged);

    const AppSettings applied = SettingsSync::apply(merged, SettingsStore::normalize(AppSettings{}));
    KESTRILO_FUZZ_CHECK(SettingsStore::normalize(applied) == applied);
    const auto kept = SettingsSync::kept(merged, applied, merged);
    const SyncDocument extracted = SettingsSync::extract(applied, merged, kept);
    KESTRILO_FUZZ_CHECK(!holdsNullMember(JSONValue(extracted.root)));
    checkEncodes(extracted);

    const SyncBase base{7, merged, kept};
    const auto text = json::write(base.toJSON(), json::Layout::Pretty);
    KESTRILO_FUZZ_CHECK(text.has_value());
    const auto tree = json::parse(*text);
    KESTRILO_FUZZ_CHECK(tree.has_value());
    const auto back = SyncBase::fromJSON(*tree);
    KESTRILO_FUZZ_CHECK(back.has_value());
    KESTRILO_FUZZ_CHECK(*back == base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (parts.size() < 2) {
        const std::size_t end = input.find('\x1e', start);
        if (end == std::string_view::npos) break;
        parts.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(input.substr(start));

    // One text: it is the local document, the other two are empty.
    const std::optional<SyncDocument> base = parts.size() == 3 ? documentOf(parts[0]) : std::nullopt;
    const std::optional<SyncDocument> local = documentOf(parts.size() == 3 ? parts[1] : parts[0]);
    const std::optional<SyncDocument> remote = parts.size() >= 2 ? documentOf(parts.back()) : std::nullopt;

    const SyncDocument l = local.value_or(SyncDocument());
    const SyncDocument r = remote.value_or(SyncDocument());
    checkMerged(SettingsSync::merge(base, l, r));
    for (const SyncDocument& d : {l, r}) {
        const SyncDocument alone = SettingsSync::merge(std::nullopt, d, d);
        KESTRILO_FUZZ_CHECK(SettingsSync::merge(d, d, d) == alone);
        checkMerged(alone);
    }
    return 0;
}
