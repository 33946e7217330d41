#pragma once
// The whole gesture road on the simulated desktop, for tests: a trusted
// desktop on a manual clock, a main loop that the test thread runs by hand,
// the action runner and a gesture engine. Steps read like what a user does
// (press(back), move(60, 0), advance(8 s)), and a transcript records, in
// order, what the engine reported and what became of each button event.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/input/ActionRunner.h"
#include "app/input/GestureEngine.h"
#include "app/input/SyntheticInput.h"
#include "core/model/AppSettings.h"
#include "core/store/Diag.h"
#include "platform/runtime/ManualClock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/sim/SimDesktop.h"
#include "tests/app/input/InputTestSupport.h"

namespace kestrilo::testing {

inline constexpr std::uint32_t backButton = 3;
inline constexpr std::uint32_t forwardButton = 4;

// The settings most scenarios start from: the default buttons, results at
// release, no cursor freeze, and a gesture and a mode-shift button.
inline AppSettings roadSettings() {
    AppSettings s;
    s.fireWhileHolding = false;
    s.freezeCursor = false;
    ButtonConfig gesture;
    gesture.up = GestureAction::keys("Cmd+C", "Copy");
    gesture.set(GestureResult::rightLeft, GestureAction::keys("Cmd+W", "Close"));
    ButtonConfig modeShift;
    modeShift.tap = GestureAction::mouse("SmartShift");
    s.buttons[std::string(AppSettings::gesture)] = gesture;
    s.buttons[std::string(AppSettings::modeShift)] = modeShift;
    return s;
}

inline std::string describe(const GestureEvent& e) {
    if (e.phase == GestureEvent::Phase::down) return e.button + " down";
    if (e.phase == GestureEvent::Phase::move) {
        return fmt::format("{} move {:g},{:g}{}", e.button, e.dx, e.dy,
                           e.result ? " " + std::string(rawValue(*e.result)) : std::string());
    }
    if (e.phase == GestureEvent::Phase::up) {
        if (!e.result) return e.button + " up, no result";
        return fmt::format("{} up {} '{}'", e.button, rawValue(*e.result), e.title.value_or(""));
    }
    return fmt::format("{} {} '{}'", e.button, e.phase, e.title.value_or(""));
}

inline std::string describe(const platform::InputEvent& e) {
    using platform::InputEventType;
    switch (e.type) {
        case InputEventType::keyDown: return fmt::format("keyDown {}", e.field(platform::EventField::keyboardEventKeycode));
        case InputEventType::keyUp: return fmt::format("keyUp {}", e.field(platform::EventField::keyboardEventKeycode));
        case InputEventType::otherMouseDown:
            return fmt::format("otherMouseDown {}", e.field(platform::EventField::mouseEventButtonNumber));
        case InputEventType::otherMouseUp:
            return fmt::format("otherMouseUp {}", e.field(platform::EventField::mouseEventButtonNumber));
        default: return fmt::format("event {}", static_cast<std::uint32_t>(e.type));
    }
}

class GestureRoad {
public:
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::SimDesktop desktop{platform::SimDesktop::Options{.clock = clock, .trusted = true, .addressOpener = nullptr}};
    std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::create("main", clock);
    std::shared_ptr<ActionRunner> actions = std::make_shared<ActionRunner>(desktop.inputEvents(), desktop.workspace());
    AppSettings settings = roadSettings();
    std::unique_ptr<GestureEngine> engine;
    // Called on the input thread after each event is recorded; set before
    // start. A test may hold the input thread there.
    std::function<void(const GestureEvent&)> afterEvent;

    ~GestureRoad() {
        if (!engine) return;
        desktop.input().idle().wait();
        engine->stop();
        mainLoop->runUntilIdle();
        awaitGestureLines();
    }

    void makeEngine() {
        engine = std::make_unique<GestureEngine>(settings, desktop, actions, clock, mainLoop);
        engine->setOnGesture([this](const GestureEvent& event) {
            std::unique_lock guard(lock_);
            transcript_.push_back(describe(event));
            events_.push_back(event);
            threads_.push_back(platform::Thread::currentName());
            guard.unlock();
            if (afterEvent) afterEvent(event);
        });
    }
    bool start() {
        if (!engine) makeEngine();
        const bool running = engine->start();
        mainLoop->runUntilIdle();
        return running;
    }

    // Tap buttons: answers "swallowed" or "passed", and notes it.
    std::string press(std::uint32_t button) { return note("press", button, desktop.input().pressButton(button)); }
    std::string release(std::uint32_t button) { return note("release", button, desktop.input().releaseButton(button)); }
    // Mouse motion through the tap; always passed on.
    void move(std::int64_t dx, std::int64_t dy) {
        auto outcome = desktop.input().moveMouse(dx, dy).wait();
        EXPECT_TRUE(outcome && outcome->delivered()) << "motion is never swallowed";
    }

    // The mouse service's buttons and motion, as its HID thread hands them over.
    void pressExternal(const std::string& button, std::optional<std::string> device) {
        engine->press(button, std::move(device));
        syncInput();
    }
    void releaseExternal(const std::string& button) {
        engine->release(button);
        syncInput();
    }
    void moveExternal(double dx, double dy) {
        engine->input().externalMove(dx, dy);
        syncInput();
    }

    void advance(double seconds) {
        clock->advance(platform::seconds(seconds));
        syncInput();
        mainLoop->runUntilIdle();
    }
    void apply(const AppSettings& next) {
        settings = next;
        engine->apply(next);
        syncInput();
    }

    // Returns once the input thread has run everything handed to it before.
    void syncInput() {
        auto loop = engine->input().runLoop();
        if (!loop) return;
        std::promise<void> done;
        auto ran = done.get_future();
        if (loop->perform([&done] { done.set_value(); })) ran.wait();
    }

    // What the actions posted, once they have all run.
    std::vector<std::string> posted() {
        actions->drain();
        desktop.input().idle().wait();
        std::vector<std::string> out;
        for (const auto& p : desktop.input().posted()) {
            EXPECT_TRUE(SyntheticInput::isMarked(p.event)) << describe(p.event);
            EXPECT_EQ(p.location, platform::EventTap::Location::hid);
            out.push_back(describe(p.event));
        }
        return out;
    }

    bool tapEnabled() {
        auto taps = desktop.input().taps();
        return taps.size() == 1 && taps[0].enabled;
    }

    std::vector<std::string> transcript() const {
        std::lock_guard guard(lock_);
        return transcript_;
    }
    std::vector<GestureEvent> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    std::vector<std::string> threads() const {
        std::lock_guard guard(lock_);
        return threads_;
    }

private:
    // Each result the engine fired is logged on a global queue after the
    // fact; the whole program shares one log, so a line landing after this
    // road is gone would show up in the next test's lines.
    void awaitGestureLines() {
        if (!Diag::enabled()) return;
        const auto fired = static_cast<std::size_t>(std::ranges::count_if(events(), [](const GestureEvent& e) {
            return e.phase == GestureEvent::Phase::up && e.result.has_value();
        }));
        EXPECT_TRUE(eventually([&] {
            return static_cast<std::size_t>(std::ranges::count_if(log_.lines(), [](const std::string& line) {
                       return line.starts_with("gesture: ");
                   })) >= fired;
        })) << "the engine's " << fired << " gesture lines never all reached the log";
    }

    std::string note(std::string_view what, std::uint32_t button, platform::Future<platform::SimInput::Outcome> f) {
        auto outcome = f.wait();
        std::string verdict = outcome && !outcome->delivered() ? "swallowed" : "passed";
        std::string name = button == backButton ? "back" : button == forwardButton ? "forward" : fmt::format("button {}", button);
        std::lock_guard guard(lock_);
        transcript_.push_back(fmt::format("{} {}: {}", what, name, verdict));
        return verdict;
    }

    DiagSince log_;  // from before the engine could fire
    mutable std::mutex lock_;
    std::vector<std::string> transcript_;
    std::vector<GestureEvent> events_;
    std::vector<std::string> threads_;
};

}  // namespace kestrilo::testing
