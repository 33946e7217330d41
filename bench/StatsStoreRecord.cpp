// The statistics store sits on the road of every gesture: the input thread
// calls recordGesture for each engine event, "move" events included. A
// counted gesture should cost well under a microsecond (one lock, the cached
// day, two map updates); a "move" returns before the lock.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/stats/StatsStore.h"

namespace {

using kestrilo::Calendar;
using kestrilo::GestureResult;
using kestrilo::StatsStore;

std::filesystem::path scratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrilo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void CountedGesture(benchmark::State& state) {
    auto folder = scratchFolder();
    StatsStore store(folder, Calendar::inZone("Pacific/Auckland").value());
    auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto counter = store.recordGesture("gesture", "up", GestureResult::upRight, now);
        benchmark::DoNotOptimize(counter);
        now += std::chrono::milliseconds(250);  // crosses local midnight now and then
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(CountedGesture);

void MoveEvent(benchmark::State& state) {
    auto folder = scratchFolder();
    StatsStore store(folder, Calendar::inCurrentZone());
    auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto counter = store.recordGesture("gesture", "move", std::nullopt, now);
        benchmark::DoNotOptimize(counter);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(MoveEvent);

}  // namespace
