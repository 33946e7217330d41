/*
 * Answers whether a resolution is on offer and which offered value lies closest. Each run is first
 * reduced to the one or two values that bracket the wanted one, so the cost depends on the number
 * of runs and not on how many values they span.
 */
#include "core/model/DpiChoices.h"

#include <cstdlib>

namespace kestrilo {

namespace {

// The values of one run that lie next to `dpi`: the one at or below and the
// one at or above (the same value when `dpi` is on the run).
std::pair<std::int64_t, std::int64_t> around(const DpiChoices::Run& run, std::int64_t dpi) {
    if (dpi <= run.from) return {run.from, run.from};
    if (dpi >= run.to) return {run.to, run.to};
    // Must come before the division, which a step of 0 would break.
    if (run.step <= 0) return {run.from, run.to};
    const std::int64_t below = run.from + (dpi - run.from) / run.step * run.step;
    if (below == dpi) return {dpi, dpi};
    // For a run from 100 to 220 in steps of 50, 210 gives 200 below and 220 above, because the end
    // cuts off 250.
    return {below, std::min(run.to, below + run.step)};
}

}  // namespace

bool DpiChoices::allows(std::int64_t dpi) const {
    for (const auto& run : runs) {
        const auto [below, above] = around(run, dpi);
        if (below == dpi || above == dpi) return true;
    }
    return false;
}

std::optional<std::int64_t> DpiChoices::nearest(std::int64_t dpi) const {
    std::optional<std::int64_t> best;
    const auto consider = [&](std::int64_t value) {
        if (!best) {
            best = value;
            return;
        }
        const auto distance = std::llabs(value - dpi);
        const auto bestDistance = std::llabs(*best - dpi);
        // The tie rule makes the answer independent of run order: between 100 and 150, 125 gives
        // 150 either way.
        if (distance < bestDistance || (distance == bestDistance && value > *best)) best = value;
    };
    for (const auto& run : runs) {
        const auto [below, above] = around(run, dpi);
        consider(below);
        consider(above);
    }
    return best;
}

json::Value DpiChoices::toJSON() const {
    json::Array array;
    for (const auto& run : runs) {
        json::Array entry;
        entry.push_back(json::Value(run.from));
        entry.push_back(json::Value(run.to));
        entry.push_back(json::Value(run.step));
        array.push_back(json::Value(std::move(entry)));
    }
    return json::Value(std::move(array));
}

}  // namespace kestrilo
