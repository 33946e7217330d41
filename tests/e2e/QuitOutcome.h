#pragma once
// What a program that has ended left behind: what its log says of the mice's
// diverted controls (each one it diverted, and each one it gave back on
// quit, as "<mouse id> <control id>", "c548-1 00C3"), and the gestures its
// stats.json counts.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/stats/StatsStore.h"
#include "tests/e2e/AppProcess.h"

namespace kestrilo::testing {

// From "mouse: c548-1 MX Master 3S: set divert control 00C3" (a write the
// mouse took; a failed one ends in " FAILED (...)").
inline std::set<std::string> controlsDiverted(const AppProcess& app) {
    constexpr std::string_view mark = ": set divert control ";
    std::set<std::string> diverted;
    for (const auto& line : app.log()) {
        const auto at = line.find(mark);
        if (!line.starts_with("mouse: ") || at == std::string::npos || line.find("FAILED") != std::string::npos) continue;
        const auto id = line.substr(7, line.find(' ', 7) - 7);
        diverted.insert(id + " " + line.substr(at + mark.size(), 4));
    }
    return diverted;
}

// From "mouse: c548-1: restore control 00C3 on quit".
inline std::set<std::string> controlsGivenBackOnQuit(const AppProcess& app) {
    constexpr std::string_view mark = ": restore control ";
    std::set<std::string> givenBack;
    for (const auto& line : app.log()) {
        const auto at = line.find(mark);
        if (!line.starts_with("mouse: ") || at == std::string::npos || !line.ends_with(" on quit")) continue;
        givenBack.insert(line.substr(7, at - 7) + " " + line.substr(at + mark.size(), 4));
    }
    return givenBack;
}

inline std::int64_t gesturesCounted(const std::filesystem::path& data) {
    std::int64_t total = 0;
    for (const auto& [day, counters] : StatsStore::load(data).gestures)
        for (const auto& [counter, count] : counters) total += count;
    return total;
}

}  // namespace kestrilo::testing
