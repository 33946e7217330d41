#pragma once
// What a program that has ended left behind: what its log says of the mice's
// diverted controls (as "<mouse id> <control id>", "c548-1 00C3"), and the
// gestures its stats.json counts.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/stats/StatsStore.h"
#include "tests/e2e/AppProcess.h"

namespace kestrilo::testing {

// Every control the log says was diverted ("mouse: c548-1 MX Master 3S: set
// divert control 00C3", a write the mouse took; a failed one ends in
// " FAILED (...)").
inline std::set<std::string> controlsDiverted(const AppProcess& app) {
    constexpr std::string_view mark = ": set divert control ";
    std::set<std::string> diverted;
    for (const auto& line : app.log()) {
        const auto at = line.find(mark);
        if (!line.starts_with("mouse: ") || at == std::string::npos || line.find("FAILED") != std::string::npos) continue;
        diverted.insert(line.substr(7, line.find(' ', 7) - 7) + " " + line.substr(at + mark.size(), 4));
    }
    return diverted;
}

// The controls diverted and not given back since, in the log's order: a
// give-back is the worker's ("mouse: c548-1 MX Master 3S: set restore
// control 00C3", when gestures went off) or the quit's ("mouse: c548-1:
// restore control 00C3 on quit"), each one the mouse took.
inline std::set<std::string> controlsLeftDiverted(const AppProcess& app) {
    constexpr std::string_view divert = ": set divert control ";
    constexpr std::string_view restore = ": set restore control ";
    constexpr std::string_view onQuit = ": restore control ";
    std::set<std::string> left;
    for (const auto& line : app.log()) {
        if (!line.starts_with("mouse: ") || line.find("FAILED") != std::string::npos) continue;
        const auto mouse = line.substr(7, line.find(' ', 7) - 7);
        if (const auto at = line.find(divert); at != std::string::npos) left.insert(mouse + " " + line.substr(at + divert.size(), 4));
        if (const auto at = line.find(restore); at != std::string::npos) left.erase(mouse + " " + line.substr(at + restore.size(), 4));
        if (const auto at = line.find(onQuit); at != std::string::npos && line.ends_with(" on quit"))
            left.erase(line.substr(7, at - 7) + " " + line.substr(at + onQuit.size(), 4));
    }
    return left;
}

// The gestures that the statistics saved in `data` count, every day's.
inline std::int64_t gesturesCounted(const std::filesystem::path& data) {
    std::int64_t total = 0;
    for (const auto& [day, counters] : StatsStore::load(data).gestures)
        for (const auto& [counter, count] : counters) total += count;
    return total;
}

}  // namespace kestrilo::testing
