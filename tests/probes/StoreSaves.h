#pragma once
// The stores of the data folder that are written aside and moved into place,
// as the store save probe saves them in a loop: for each, the file it writes,
// one save, and what a whole file of it holds. Shared with the test that
// kills the probe, so that both sides agree on what a whole file is.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/AccountSession.h"
#include "core/account/RemoteComputer.h"
#include "core/account/SessionFile.h"
#include "core/json/JSONValue.h"
#include "core/json/Parser.h"
#include "core/stats/Calendar.h"
#include "core/stats/Computer.h"
#include "core/stats/Stats.h"
#include "core/stats/StatsCache.h"
#include "core/stats/StatsStore.h"
#include "core/sync/SyncBase.h"

namespace kestrilo::testing {

struct StoreSaves {
    std::string_view name;      // the probe's first argument
    std::string_view fileName;  // what it writes in the folder
    // The saver of one process on `folder`: each call is one save, the `n`th.
    std::function<std::function<void(unsigned long n)>(const std::filesystem::path& folder)> saver;
    // Whether `content`, read from the file, is a whole file of the store.
    std::function<bool(const std::string& content)> whole;
};

inline void PrintTo(const StoreSaves& store, std::ostream* out) { *out << store.name; }

namespace store_saves {

// Two documents of each kind, a few kilobytes each, so that a kill lands
// inside a write often enough.
inline StatsCache cache(unsigned long which) {
    StatsCache cache;
    for (int i = 0; i < 20; ++i) {
        JSONValue::Object days;
        for (int day = 1; day <= 9; ++day) days["2025-03-0" + std::to_string(day)] = JSONValue(i * day + which);
        cache.computers.push_back(RemoteComputer{"computer-" + std::to_string(i), "mac", "Desk " + std::to_string(i),
                                                 "2025-03-14T09:15:00.000Z", JSONValue(std::move(days))});
    }
    return cache;
}

inline SyncBase base(unsigned long which) {
    JSONValue::Object root;
    root["schemaVersion"] = JSONValue(2);
    for (int i = 0; i < 60; ++i) root["member" + std::to_string(i)] = JSONValue(std::string(40, which ? 'b' : 'a'));
    SyncBase base;
    base.revision = static_cast<std::int64_t>(which) + 1;
    base.document = SyncDocument(std::move(root));
    return base;
}

inline AccountSession session(unsigned long which) {
    AccountUser user;
    user.id = "u" + std::to_string(which);
    user.email = "someone@example.com";
    user.name = std::string(400, which ? 'b' : 'a');
    return AccountSession{"http://127.0.0.1:1", "token-" + std::to_string(which), user};
}

template <class T>
bool reads(const std::string& content, const std::function<bool(const T&)>& accepted) {
    auto tree = json::parse(content);
    if (!tree) return false;
    auto value = T::fromJSON(*tree);
    return value && accepted(*value);
}

}  // namespace store_saves

inline const std::vector<StoreSaves>& storeSaves() {
    using namespace store_saves;
    static const std::vector<StoreSaves> stores = {
        {"stats", StatsStore::fileName,
         [](const std::filesystem::path& folder) {
             auto store = std::make_shared<StatsStore>(folder, *Calendar::inZone("UTC"));
             return [store](unsigned long n) {
                 // A hundred days of counts at most: the file grows to some
                 // kilobytes and then stays so.
                 const auto at = std::chrono::system_clock::time_point(std::chrono::hours(24 * (20160 + n % 100)));
                 (void)store->recordGesture("gesture", "up", GestureResult::left, at);
                 store->save();
             };
         },
         [](const std::string& content) { return reads<Stats>(content, [](const Stats&) { return true; }); }},
        {"stats-cache", StatsCache::fileName,
         [](const std::filesystem::path& folder) {
             return [folder](unsigned long n) { cache(n % 2).save(folder); };
         },
         [](const std::string& content) {
             return reads<StatsCache>(content, [](const StatsCache& c) { return c == cache(0) || c == cache(1); });
         }},
        {"sync-base", SyncBase::fileName,
         [](const std::filesystem::path& folder) {
             return [folder](unsigned long n) { base(n % 2).save(folder); };
         },
         [](const std::string& content) {
             return reads<SyncBase>(content, [](const SyncBase& b) { return b == base(0) || b == base(1); });
         }},
        {"session", SessionFile::defaultName,
         [](const std::filesystem::path& folder) {
             return [folder](unsigned long n) { (void)SessionFile(folder, SessionFile::defaultName).save(session(n % 2)); };
         },
         [](const std::string& content) {
             return reads<AccountSession>(
                 content, [](const AccountSession& s) { return s == session(0) || s == session(1); });
         }},
        // Written only where there is none: each save starts without one.
        {"computer", Computer::fileName,
         [](const std::filesystem::path& folder) {
             return [folder](unsigned long) {
                 std::error_code ignored;
                 std::filesystem::remove(folder / Computer::fileName, ignored);
                 (void)Computer::idIn(folder);
             };
         },
         [](const std::string& content) {
             auto tree = json::parse(content);
             const json::Value* id = tree && tree->isObject() ? tree->find("id") : nullptr;
             const std::string* text = id ? id->asString() : nullptr;
             return text && Computer::isUuid(*text);
         }},
    };
    return stores;
}

}  // namespace kestrilo::testing
