/*
 * Moves the downloaded list of computers between memory and its file. save builds the tree,
 * encodes it and writes the text; load takes the same steps backwards and answers nothing at the
 * first that fails, so its caller cannot tell a damaged cache from a missing one.
 */
#include "core/stats/StatsCache.h"

#include <fmt/format.h>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"

namespace kestrilo {

json::Value StatsCache::toJSON() const {
    json::Array list;
    list.reserve(computers.size());
    for (const RemoteComputer& computer : computers) list.push_back(computer.toJSON());
    return json::makeObject({{"computers", std::move(list)}});
}

json::Result<StatsCache> StatsCache::fromJSON(const json::Value& value) {
    // A missing key and a value that is not an array end in the same error, since both leave the
    // array pointer null.
    const json::Value* list = value.find("computers");
    const json::Array* array = list ? list->asArray() : nullptr;
    if (!array) return json::fail("a statistics cache needs the array \"computers\"");
    StatsCache cache;
    cache.computers.reserve(array->size());
    for (const json::Value& element : *array) {
        // One computer that does not decode fails the whole cache, so load does not answer a
        // shortened list.
        auto computer = KESTRILO_TRY(RemoteComputer::fromJSON(element));
        cache.computers.push_back(std::move(computer));
    }
    return cache;
}

std::optional<StatsCache> StatsCache::load(const std::filesystem::path& directory) {
    auto text = FileSystem::readFile(directory / fileName);
    if (!text) return std::nullopt;
    auto tree = json::parse(*text);
    if (!tree) return std::nullopt;
    auto cache = fromJSON(*tree);
    if (!cache) return std::nullopt;
    return std::move(*cache);
}

void StatsCache::save(const std::filesystem::path& directory) const {
    auto failed = [](std::string_view description) {
        Diag::log([&] { return fmt::format("stats: SAVE CACHE FAILED {}", description); });
    };
    if (auto created = FileSystem::createDirectories(directory); !created) return failed(created.error().message);
    auto text = json::write(toJSON(), json::Layout::Pretty);
    // Encoding comes before the old file is touched, so a failure here leaves the last cache in
    // place.
    if (!text) return failed("encode: " + text.error().message);
    FileSystem::removeLeftoverTemporariesOf(directory / fileName);
    if (auto written = FileSystem::writeAtomically(directory / fileName, *text); !written)
        failed(written.error().message);
}

void StatsCache::deleteFrom(const std::filesystem::path& directory) noexcept {
    FileSystem::removeIgnoringErrors(directory / fileName);
}

}  // namespace kestrilo
