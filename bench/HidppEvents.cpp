// Parsing the reprogrammable-controls events a held gesture button sends:
// mostly raw motion, a press and a release now and then, and reports of other
// features in between, as the HID thread sees them.

#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <vector>

#include "core/hidpp/Hidpp.h"

namespace {

using namespace kestrilo;

// The stream writes this index into byte 2 and the parser is given the same one to match, so both
// sides must use this constant. The battery events carry 0x04 instead.
constexpr Hidpp::Byte reprogIndex = 0x05;

std::vector<Hidpp::Bytes> eventStream(std::size_t count) {
    // The fixed seed gives each run the same motion, so timings of different builds compare like
    // with like.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delta(-120, 120);
    std::vector<Hidpp::Bytes> stream;
    stream.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Hidpp::Bytes r(Hidpp::longReportLength, 0);
        r[0] = Hidpp::longReportId;
        r[1] = 0x01;
        // Of every 100 reports, number 0 is a press, 60 its release, 7, 32, 57 and 82 are battery
        // events, and the other 94 are motion.
        if (i % 100 == 0 || i % 100 == 60) {  // a press, later its release
            r[2] = reprogIndex;
            r[3] = Hidpp::ReprogControls::divertedButtonsEvent << 4;
            // With byte 4 left at zero this makes the control id 0x00C3, which is in `diverted`
            // below. The release leaves both bytes zero, so it lists no held control.
            if (i % 100 == 0) r[5] = 0xC3;
        } else if (i % 25 == 7) {  // a battery event of another feature
            r[2] = 0x04;
            r[3] = 0x00;
            r[4] = 0x50;
        } else {
            // The cast keeps the two's complement bits of a negative step: -120 becomes 0xFF88,
            // stored as FF and then 88.
            const auto dx = static_cast<std::uint16_t>(delta(random));
            const auto dy = static_cast<std::uint16_t>(delta(random));
            r[2] = reprogIndex;
            r[3] = Hidpp::ReprogControls::rawXYEvent << 4;
            r[4] = Hidpp::high(dx);
            r[5] = Hidpp::low(dx);
            r[6] = Hidpp::high(dy);
            r[7] = Hidpp::low(dy);
        }
        stream.push_back(std::move(r));
    }
    return stream;
}

void ParseControlEvents(benchmark::State& state) {
    const auto stream = eventStream(static_cast<std::size_t>(state.range(0)));
    const std::set<std::uint16_t> diverted = {0x00C3, 0x00C4};
    for (auto _ : state) {
        // Starts empty in each pass, so no pass inherits a held button from the one before.
        std::vector<std::uint16_t> held;
        std::int64_t dx = 0, dy = 0, presses = 0;
        for (const auto& report : stream) {
            if (!Hidpp::isDeviceEvent(report)) continue;
            const auto event = Hidpp::controlEvent(report, reprogIndex);
            if (!event) continue;
            if (const auto* motion = event->asRawXY()) {
                dx += motion->dx;
                dy += motion->dy;
            } else if (const auto* buttons = event->asButtons()) {
                const auto changes = Hidpp::buttonChanges(held, buttons->held, diverted, Hidpp::OptionsPlus::notRunning);
                presses += static_cast<std::int64_t>(changes.pressed.size());
                // Replaced after the comparison: a button event lists what is held now, and
                // setting it earlier would compare the list with itself and find no press.
                held = buttons->held;
            }
        }
        benchmark::DoNotOptimize(dx);
        benchmark::DoNotOptimize(dy);
        benchmark::DoNotOptimize(presses);
    }
    // Counts each report of the stream, including the battery events that the loop skips.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ParseControlEvents)->Arg(1000)->Arg(100000);

}  // namespace
