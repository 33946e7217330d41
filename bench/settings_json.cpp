// Parsing and writing a realistic settings document (about 4 KB): the work of
// every load, save and page "state" message.
#include <benchmark/benchmark.h>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/model/AppSettings.h"
#include "core/model/MouseInfo.h"

namespace {

// Fills optional fields in one device and leaves them unset in the other, and adds one configured
// and one default button, so that both the full and the sparse branches of the encoder and decoder
// are exercised.
kestrilo::AppSettings realisticSettings() {
    using namespace kestrilo;
    AppSettings s;
    s.devices["MX Master 3S"] = DeviceSettings{1600, 1000, SmartShiftSettings{true, 12}, false, true};
    s.devices["PRO X SUPERLIGHT"] = DeviceSettings{3200, 2000, std::nullopt, std::nullopt, std::nullopt};
    MouseInfo master("c548-1", "MX Master 3S", "Bolt Receiver");
    master.battery = 80;
    master.dpi = 1600;
    master.reportRateHz = 1000;
    master.smartShift = SmartShiftState{true, "ratchet", true, 12};
    s.knownMice["MX Master 3S"] = KnownMouse::of(master, 1'765'000'000'000);
    s.gamePaths["Factorio"] = "/Users/someone/Games/Factorio.app";
    ButtonConfig gesture;
    gesture.tap = GestureAction::keys("Cmd+Tab", "Switch app");
    gesture.set(GestureResult::upLeft, GestureAction::keys("Cmd+W", "Close tab"));
    gesture.set(GestureResult::downRight, GestureAction::mouse("Middle"));
    gesture.set(GestureResult::leftRight, GestureAction{ActionType::run, std::nullopt, std::nullopt,
                                                        "/Applications/Terminal.app", "-n", "Terminal"});
    s.buttons["gesture"] = gesture;
    s.buttons["modeShift"] = ButtonConfig{};
    return s;
}

const std::string& documentText() {
    // Built on the first call and kept for the life of the process, so a caller that fetches the
    // text before its loop keeps the encoding out of its own timing.
    static const std::string text = *kestrilo::json::write(realisticSettings().toJSON());
    return text;
}

void BM_ParseAndDecodeSettings(benchmark::State& state) {
    const std::string& text = documentText();
    for (auto _ : state) {
        // Parsing the text and decoding the tree into settings are timed together, and the tree is
        // rebuilt in each iteration.
        auto tree = kestrilo::json::parse(text);
        auto settings = kestrilo::AppSettings::fromJSON(*tree);
        benchmark::DoNotOptimize(settings);
    }
    // Throughput counts the input text once per iteration: 1,000 iterations over 4,096 bytes count
    // as 4,096,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseAndDecodeSettings);

void BM_EncodeAndWriteSettings(benchmark::State& state) {
    const kestrilo::AppSettings settings = realisticSettings();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Building the tree with toJSON is part of the measured work here, along with the indented
        // writing.
        auto text = kestrilo::json::write(settings.toJSON(), kestrilo::json::Layout::Pretty);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeAndWriteSettings);

void BM_WriteCompact(benchmark::State& state) {
    // The tree is built once, before the loop, so only the writer is timed, unlike in the encoding
    // benchmark above.
    const kestrilo::json::Value tree = realisticSettings().toJSON();
    for (auto _ : state) benchmark::DoNotOptimize(kestrilo::json::write(tree, kestrilo::json::Layout::Compact));
}
BENCHMARK(BM_WriteCompact);

}  // namespace
