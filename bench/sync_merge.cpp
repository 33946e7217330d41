// What one settings sync costs in the logic layer: extracting the document
// of a well-filled configuration, merging three such documents, and applying
// the merge. A sync runs these once per pull, and again per conflict.

#include <benchmark/benchmark.h>

#include <string>

#include "core/model/AppSettings.h"
#include "core/store/SettingsStore.h"
#include "core/sync/SettingsSync.h"

namespace {

using namespace kestrilo;

// Every shape bound on every button, 20 device overrides and 20 known mice.
AppSettings filled(int variant) {
    AppSettings s;
    for (auto& [id, button] : s.buttons)
        for (const auto& d : SettingsSync::directions())
            button.set(d.result, GestureAction::keys("Cmd+Shift+" + std::string(1, char('A' + (variant % 26))),
                                                     std::string(d.name)));
    for (int i = 0; i < 20; ++i) {
        const std::string model = "Model " + std::to_string(i);
        s.devices[model].dpi = 800 + 100 * ((i + variant) % 10);
        KnownMouse mouse;
        mouse.model = "other";
        mouse.buttons = {"back", "forward"};
        mouse.lastSeen = 1'700'000'000'000 + i + variant;
        s.knownMice[model] = mouse;
    }
    return SettingsStore::normalize(s);
}

void BM_Extract(benchmark::State& state) {
    const AppSettings settings = filled(0);
    const SyncDocument base = SettingsSync::extract(filled(1), std::nullopt, {});
    for (auto _ : state) benchmark::DoNotOptimize(SettingsSync::extract(settings, base, {}));
}
BENCHMARK(BM_Extract);

void BM_Merge(benchmark::State& state) {
    const SyncDocument base = SettingsSync::extract(filled(0), std::nullopt, {});
    const SyncDocument local = SettingsSync::extract(filled(1), base, {});
    const SyncDocument remote = SettingsSync::extract(filled(2), base, {});
    for (auto _ : state) benchmark::DoNotOptimize(SettingsSync::merge(base, local, remote));
}
BENCHMARK(BM_Merge);

void BM_Apply(benchmark::State& state) {
    const AppSettings settings = filled(0);
    const SyncDocument merged = SettingsSync::extract(filled(3), std::nullopt, {});
    for (auto _ : state) benchmark::DoNotOptimize(SettingsSync::apply(merged, settings));
}
BENCHMARK(BM_Apply);

}  // namespace
