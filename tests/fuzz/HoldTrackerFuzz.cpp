// The hold tracker over any sequence of holds and motion, reported as the
// input loop reports them.
// - Finite motion gives finite event numbers, and every event can be written
//   as the page's JSON.
// - The strokes are directions, decided once; the second differs from the first.
// - A hold fires at most once: after it fired while holding, motion changes
//   nothing and the release gives nothing.
// - An abandoned hold ends with an "up" event without a result and with
//   progress 0, or with no event when it had fired.
// - Only enabled shapes are ever given; a release without an enabled shape
//   and without fire-while-holding is the classification of the totals.
// Input: holds one after another. A hold: the distance setting in mm (any
// float bit pattern), a flags byte, the enabled results (17 bits), the
// sensor's resolution, then steps until a release or an abandon. A step: one
// byte saying what, then its motion (small steps, sensor counts or any finite
// float).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/gesture/GestureClassifier.h"
#include "core/gesture/GestureEvent.h"
#include "core/gesture/GestureShapes.h"
#include "core/gesture/HoldTracker.h"
#include "core/json/Writer.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using namespace kestrilo;

bool isDirection(GestureResult r) {
    return r == GestureResult::up || r == GestureResult::down || r == GestureResult::left || r == GestureResult::right;
}

void report(const GestureEvent& event) {
    KESTRILO_FUZZ_CHECK(std::isfinite(event.dx) && std::isfinite(event.dy) && std::isfinite(event.progress));
    KESTRILO_FUZZ_CHECK(event.progress >= 0);
    const auto text = json::write(event.toJSON(), json::Layout::Compact);
    KESTRILO_FUZZ_CHECK(text.has_value());
    if (event.phase == GestureEvent::Phase::up && !event.result) {
        KESTRILO_FUZZ_CHECK(event.progress == 0);
        KESTRILO_FUZZ_CHECK(text->find("\"result\":null") != std::string::npos);
    }
}

GestureEvent eventOf(std::string_view phase, const HoldTracker& hold, double progress,
                     std::optional<GestureResult> result) {
    return GestureEvent{.button = "back", .phase = std::string(phase), .dx = hold.dx, .dy = hold.dy,
                        .progress = progress, .result = result, .title = std::nullopt};
}

// The shape of the two strokes when it is enabled.
std::optional<GestureResult> enabledShape(const HoldTracker& hold) {
    if (!hold.first || !hold.second) return std::nullopt;
    const auto shape = GestureShapes::of(*hold.first, *hold.second);
    if (shape && hold.shapes.contains(*shape)) return shape;
    return std::nullopt;
}

void checkState(const HoldTracker& before, const HoldTracker& after) {
    KESTRILO_FUZZ_CHECK(std::isfinite(after.dx) && std::isfinite(after.dy));
    if (after.first) KESTRILO_FUZZ_CHECK(isDirection(*after.first));
    if (before.first) KESTRILO_FUZZ_CHECK(after.first == before.first);
    if (after.second) KESTRILO_FUZZ_CHECK(after.first && isDirection(*after.second) && *after.second != *after.first);
    if (before.second) KESTRILO_FUZZ_CHECK(after.second == before.second);
    if (after.fired) {
        KESTRILO_FUZZ_CHECK(after.fireWhileHolding);
        KESTRILO_FUZZ_CHECK(*after.fired == *after.first || after.fired == enabledShape(after));
        KESTRILO_FUZZ_CHECK(after.leaning() == after.fired);
    }
    if (before.fired) KESTRILO_FUZZ_CHECK(after == before);
    if (const auto leaning = after.leaning(); leaning && GestureShapes::isShape(*leaning))
        KESTRILO_FUZZ_CHECK(after.shapes.contains(*leaning));
}

class Hold {
public:
    Hold(double threshold, bool fireWhileHolding, std::set<GestureResult> shapes)
        : tracker_(threshold, fireWhileHolding, std::move(shapes)) {
        report(eventOf(GestureEvent::Phase::down, tracker_, 0, std::nullopt));
    }

    void move(double dx, double dy) {
        if (tracker_.fired) {
            // The loop drops motion after a fire; the tracker must ignore it too.
            const HoldTracker before = tracker_;
            KESTRILO_FUZZ_CHECK(!tracker_.move(dx, dy));
            KESTRILO_FUZZ_CHECK(tracker_ == before);
            return;
        }
        const HoldTracker before = tracker_;
        const auto fired = tracker_.move(dx, dy);
        checkState(before, tracker_);
        KESTRILO_FUZZ_CHECK(fired == tracker_.fired);
        if (!tracker_.fireWhileHolding) KESTRILO_FUZZ_CHECK(!fired);
        const double progress = tracker_.progress();
        if (fired) {
            report(eventOf(GestureEvent::Phase::up, tracker_, progress, fired));
        } else {
            report(eventOf(GestureEvent::Phase::move, tracker_, progress, tracker_.leaning()));
        }
    }

    void release() const {
        const auto result = tracker_.release();
        KESTRILO_FUZZ_CHECK(result.has_value() == !tracker_.fired);
        if (!result) return;
        if (GestureShapes::isShape(*result)) {
            KESTRILO_FUZZ_CHECK(result == enabledShape(tracker_));
        } else if (tracker_.fireWhileHolding) {
            KESTRILO_FUZZ_CHECK(result == (tracker_.first ? *tracker_.first : GestureResult::tap));
        } else {
            KESTRILO_FUZZ_CHECK(*result == GestureClassifier::classify(tracker_.dx, tracker_.dy, tracker_.threshold));
        }
        report(eventOf(GestureEvent::Phase::up, tracker_, tracker_.progress(), result));
    }

    void abandon() const {
        if (tracker_.fired) return;
        report(eventOf(GestureEvent::Phase::up, tracker_, 0, std::nullopt));
    }

private:
    HoldTracker tracker_;
};

std::set<GestureResult> resultsOf(std::uint32_t mask) {
    std::set<GestureResult> results;
    for (std::size_t i = 0; i < gesture_result::all.size(); ++i)
        if (mask & (1u << i)) results.insert(gesture_result::all[i]);
    return results;
}

enum Step : std::uint8_t { small, counts, any, release, abandon, steps };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in({data, size});
    while (!in.empty()) {
        const double threshold = GestureClassifier::thresholdPoints(in.takeFloat());
        KESTRILO_FUZZ_CHECK(threshold >= GestureClassifier::minimumThreshold);
        const bool fireWhileHolding = in.takeBool();
        const auto shapes = resultsOf(in.take<std::uint32_t>());
        const auto resolution = in.take<std::int16_t>();
        const std::optional<int> dpi = resolution == 0 ? std::nullopt : std::optional<int>(resolution);
        Hold hold(threshold, fireWhileHolding, shapes);
        bool ended = false;
        while (!ended && !in.empty()) {
            // Small steps are the common case: they give the fuzzer strokes and corners.
            const auto what = static_cast<Step>(in.take<std::uint8_t>() % (steps + 2));
            switch (what) {
                case counts: {
                    const auto x = GestureClassifier::points(in.take<std::int16_t>(), dpi);
                    const auto y = GestureClassifier::points(in.take<std::int16_t>(), dpi);
                    hold.move(x, y);
                    break;
                }
                case any: {
                    const float x = in.takeFloat();
                    const float y = in.takeFloat();
                    if (std::isfinite(x) && std::isfinite(y)) hold.move(x, y);
                    break;
                }
                case release:
                    hold.release();
                    ended = true;
                    break;
                case abandon:
                    hold.abandon();
                    ended = true;
                    break;
                default: {
                    const std::int8_t x = in.take<std::int8_t>();
                    const std::int8_t y = in.take<std::int8_t>();
                    hold.move(x, y);
                    break;
                }
            }
        }
        if (!ended) hold.release();
    }
    return 0;
}
