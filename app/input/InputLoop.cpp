#include "app/input/InputLoop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/input/SyntheticInput.h"
#include "core/gesture/HoldTracker.h"
#include "core/model/AppSettings.h"
#include "core/store/Diag.h"
#include "platform/runtime/GlobalQueue.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {

namespace {

using platform::EventField;
using platform::InputEvent;
using platform::InputEventType;

constexpr platform::EventMask kTapMask =
    platform::eventMaskBit(InputEventType::otherMouseDown) | platform::eventMaskBit(InputEventType::otherMouseUp) |
    platform::eventMaskBit(InputEventType::otherMouseDragged) | platform::eventMaskBit(InputEventType::mouseMoved) |
    platform::eventMaskBit(InputEventType::leftMouseDragged) | platform::eventMaskBit(InputEventType::rightMouseDragged);

constexpr std::int64_t kBackButtonNumber = 3;
constexpr std::int64_t kForwardButtonNumber = 4;

// A total cut to a whole number towards zero, as the gesture line shows it.
long long wholeTowardsZero(double value) {
    if (!std::isfinite(value)) return 0;
    const double cut = std::trunc(value);
    if (cut >= static_cast<double>(std::numeric_limits<long long>::max())) return std::numeric_limits<long long>::max();
    if (cut <= static_cast<double>(std::numeric_limits<long long>::min())) return std::numeric_limits<long long>::min();
    return static_cast<long long>(cut);
}

}  // namespace

// What other threads share with the sessions: which session runs, and the
// one hold flag.
struct InputLoop::Shared {
    mutable std::mutex lock;
    std::shared_ptr<Session> current;  // while its tap is installed and its loop runs

    mutable std::mutex holdLock;
    bool holding = false;
};

// One run of the input thread. Everything but `thread`, `stopped` and
// `frozen` is touched only on the input thread once the session started.
struct InputLoop::Session : std::enable_shared_from_this<Session> {
    Session(platform::InputEvents& input, std::shared_ptr<platform::Clock> clock, std::shared_ptr<Shared> shared,
            EngineConfig config, Hooks hooks)
        : input(input),
          clock(clock),
          shared(std::move(shared)),
          loop(platform::RunLoop::create(std::string(threadName), clock)),
          hooks(std::move(hooks)),
          config(std::move(config)) {
        // Room for the motion a slow wake of the input thread lets pile up
        // (a quarter of a second at 1 kHz), so that a loaded machine does
        // not grow it report by report during a hold.
        pendingMoves.reserve(256);
        takenMoves.reserve(256);
    }

    platform::InputEvents& input;
    const std::shared_ptr<platform::Clock> clock;
    const std::shared_ptr<Shared> shared;
    const std::shared_ptr<platform::RunLoop> loop;

    std::thread thread;  // start and stop only (main thread)

    std::mutex stoppedLock;
    std::condition_variable stoppedSignal;
    bool stopped = false;

    // Set on the input thread; also taken back by stop when the thread is late.
    std::atomic<bool> frozen{false};

    Hooks hooks;
    EngineConfig config;
    std::unique_ptr<platform::EventTap> tap;
    std::optional<std::string> active;
    std::optional<std::string> activeSource;
    HoldTracker hold{1, false, {}};
    double lastMoveEvent = 0;
    std::shared_ptr<platform::Timer> watchdog;
    std::set<std::string> passing;
    std::set<std::string> swallowUp;

    // Motion handed over from the HID thread and not yet taken by the block
    // queued for it. While that block is still the last one queued on the
    // loop, a new motion joins it instead of waking the loop again; each
    // motion is still a step of its own, in the order it came, and never
    // passes a press, release or anything else queued after its block.
    //
    // Two locks: `queueLock` lets one producer at a time through the whole
    // hand-over, so that batches are numbered in the order their blocks are
    // queued; `movesLock`, the only one the input thread takes, is never held
    // across the perform. The loop's thread, woken by that perform, takes the
    // batch at once and would otherwise find the lock still held by the
    // producer inside its eventfd write, and sleep a second time.
    struct PendingMove {
        std::uint64_t batch;
        double dx;
        double dy;
    };
    std::mutex queueLock;
    std::mutex movesLock;
    std::vector<PendingMove> pendingMoves;    // movesLock
    std::uint64_t moveBatch = 0;              // movesLock: the batch of the last motion block
    std::uint64_t takenBatch = 0;             // movesLock: the last batch the input thread took
    std::optional<std::uint64_t> moveBlock;   // movesLock: the last batch's block number while it has not run
    std::vector<PendingMove> takenMoves;      // input thread: room reused for every batch

    void queueMove(double dx, double dy) {
        std::lock_guard producing(queueLock);
        std::uint64_t batch = 0;
        {
            std::lock_guard guard(movesLock);
            if (moveBlock && takenBatch < moveBatch && loop->performedCount() == *moveBlock + 1) {
                pendingMoves.push_back(PendingMove{moveBatch, dx, dy});
                return;
            }
            batch = ++moveBatch;
            moveBlock.reset();
            pendingMoves.push_back(PendingMove{batch, dx, dy});
        }
        // Only the session is captured, so that the block fits in place: it
        // takes the batch at the front, which is its own, since batches run in
        // the order their blocks were queued.
        const auto number = loop->performNumbered([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->runMoves();
        });
        std::lock_guard guard(movesLock);
        if (!number) {
            // A finished loop keeps nothing.
            std::erase_if(pendingMoves, [batch](const PendingMove& m) { return m.batch == batch; });
        } else if (takenBatch < batch) {
            // Not taken yet: later motion may still join it.
            moveBlock = number;
        }
    }

    void runMoves() {
        {
            std::lock_guard guard(movesLock);
            if (pendingMoves.empty()) return;
            const std::uint64_t batch = pendingMoves.front().batch;
            auto end = std::find_if(pendingMoves.begin(), pendingMoves.end(),
                                    [batch](const PendingMove& m) { return m.batch != batch; });
            takenMoves.assign(pendingMoves.begin(), end);
            pendingMoves.erase(pendingMoves.begin(), end);
            takenBatch = batch;
            if (batch == moveBatch) moveBlock.reset();
        }
        for (const PendingMove& m : takenMoves) {
            if (active && isExternal(*active)) onMove(m.dx, m.dy);
        }
        takenMoves.clear();
    }

    // Runs `work` on the input thread; nothing once the session is gone or
    // its loop has finished.
    void onInputThread(std::move_only_function<void(Session&)> work) {
        loop->perform([weak = weak_from_this(), work = std::move(work)]() mutable {
            if (auto self = weak.lock()) work(*self);
        });
    }

    bool installTap() {
        auto created = input.createTap(platform::EventTap::Location::session, platform::EventTap::Placement::headInsert,
                                       platform::EventTap::Options::defaultFilter, kTapMask,
                                       [weak = weak_from_this()](const InputEvent& event) -> std::optional<InputEvent> {
                                           if (auto self = weak.lock()) return self->handle(event);
                                           return event;
                                       });
        if (!created) {
            Diag::log([] { return std::string("input: tapCreate FAILED (no Accessibility permission?)"); });
            return false;
        }
        tap = std::move(*created);
        // Enabled as the settings say before it is attached, so that no event
        // reaches a tap that gestures switched off.
        tap->setEnabled(config.enabled);
        tap->attach(loop);
        Diag::log([&] { return fmt::format("input: tap installed, enabled {}", config.enabled); });
        return true;
    }

    void run() {
        loop->run();
        endHold();
        if (tap) {
            tap->detach();
            tap->invalidate();
            tap.reset();
        }
        {
            std::lock_guard guard(shared->lock);
            if (shared->current.get() == this) shared->current.reset();
        }
        {
            std::lock_guard guard(stoppedLock);
            stopped = true;
        }
        stoppedSignal.notify_all();
    }

    // Waits until run() has finished, for at most `limit` of the clock (which
    // a test's manual clock moves by hand). Answers whether it finished.
    bool waitStopped(platform::Duration limit) {
        const platform::Instant deadline = clock->now() + limit;
        auto advanced = clock->onAdvance([self = shared_from_this()] {
            std::lock_guard guard(self->stoppedLock);
            self->stoppedSignal.notify_all();
        });
        std::unique_lock guard(stoppedLock);
        while (!stopped) {
            if (clock->now() >= deadline) return false;
            if (auto real = clock->realTimeUntil(deadline)) {
                stoppedSignal.wait_for(guard, *real);
            } else {
                stoppedSignal.wait(guard);
            }
        }
        return true;
    }

    void emit(GestureEvent event) {
        if (hooks.emit) hooks.emit(event);
    }

    static bool isExternal(std::string_view button) { return externalButtons().contains(button); }

    std::optional<InputEvent> handle(const InputEvent& event) {
        switch (event.type) {
            case InputEventType::mouseMoved:
            case InputEventType::leftMouseDragged:
            case InputEventType::rightMouseDragged:
            case InputEventType::otherMouseDragged:
                if (active && !isExternal(*active) && !SyntheticInput::isMarked(event)) {
                    onMove(static_cast<double>(event.field(EventField::mouseEventDeltaX)),
                           static_cast<double>(event.field(EventField::mouseEventDeltaY)));
                }
                return event;
            case InputEventType::tapDisabledByTimeout:
            case InputEventType::tapDisabledByUserInput:
                Diag::log([&] {
                    return fmt::format("input: tap disabled ({}), re-enabling", static_cast<std::uint32_t>(event.type));
                });
                if (tap && config.enabled) tap->setEnabled(true);
                return event;
            case InputEventType::otherMouseDown:
            case InputEventType::otherMouseUp: {
                if (!config.enabled || SyntheticInput::isMarked(event)) return event;
                const std::int64_t number = event.field(EventField::mouseEventButtonNumber);
                std::string button;
                if (number == kBackButtonNumber) {
                    button = AppSettings::back;
                } else if (number == kForwardButtonNumber) {
                    button = AppSettings::forward;
                } else {
                    return event;
                }
                const bool swallow =
                    event.type == InputEventType::otherMouseDown ? onPress(button, std::nullopt) : onRelease(button);
                if (swallow) return std::nullopt;
                return event;
            }
            default:
                return event;
        }
    }

    bool onPress(const std::string& button, const std::optional<std::string>& source) {
        loop->assertOnLoop();
        const auto paused = [&] { return hooks.shouldPause && hooks.shouldPause(config); };
        if (passing.contains(button)) {
            // Pressed again while still paused: it stays passed through. Once
            // the pause is over, a fresh press proves that the release of the
            // passed press was lost, and the button takes part again.
            if (paused()) return false;
            passing.erase(button);
        }
        if (active) {
            if (*active != button) swallowUp.insert(button);
            return true;
        }
        if (paused()) {
            passing.insert(button);
            GestureEvent event{button, std::string(GestureEvent::Phase::passthrough), 0, 0, 0, std::nullopt,
                               hooks.foregroundName ? hooks.foregroundName() : std::nullopt};
            emit(std::move(event));
            return false;
        }
        // A fresh press proves that a release we were waiting to swallow was
        // lost (the watchdog, a reconnection, a tap disabled by time-out):
        // this hold's own release must not be eaten.
        swallowUp.erase(button);

        active = button;
        {
            std::lock_guard guard(shared->holdLock);
            shared->holding = true;
        }
        activeSource = source;
        auto shapes = config.shapes.find(button);
        hold = HoldTracker(config.threshold, config.fireWhileHolding,
                           shapes == config.shapes.end() ? std::set<GestureResult>{} : shapes->second);
        lastMoveEvent = 0;
        if (config.freezeCursor && !isExternal(button)) {
            frozen.store(input.associateMouseAndCursor(platform::InputEvents::CursorAssociation::detached));
        }
        startWatchdog();
        emit(GestureEvent{button, std::string(GestureEvent::Phase::down), 0, 0, 0, std::nullopt, std::nullopt});
        return true;
    }

    bool onRelease(const std::string& button) {
        loop->assertOnLoop();
        if (passing.erase(button) > 0) return false;
        if (swallowUp.erase(button) > 0) return true;
        if (!active || *active != button) return false;
        endHold();
        if (auto result = hold.release()) fire(button, *result);
        return true;
    }

    void onMove(double dx, double dy) {
        loop->assertOnLoop();
        if (!active || hold.fired) return;
        if (auto result = hold.move(dx, dy)) {
            fire(*active, *result);
            return;
        }
        const double now = clock->uptime();
        if (now - lastMoveEvent < moveEventSpacing) return;
        lastMoveEvent = now;
        emit(GestureEvent{*active, std::string(GestureEvent::Phase::move), hold.dx, hold.dy, hold.progress(),
                          hold.leaning(), std::nullopt});
    }

    void fire(const std::string& button, GestureResult result) {
        const GestureAction action = config.action(button, result);
        const std::string title = action.title();
        emit(GestureEvent{button, std::string(GestureEvent::Phase::up), hold.dx, hold.dy, hold.progress(), result,
                          title});
        if (Diag::enabled()) {
            std::string line = fmt::format("gesture: {} {} ({},{}) -> {} {}", button, rawValue(result),
                                           wholeTowardsZero(hold.dx), wholeTowardsZero(hold.dy),
                                           rawValue(action.type), title);
            platform::GlobalQueue::get(platform::QualityOfService::utility)->perform([line = std::move(line)] {
                Diag::log([&] { return line; });
            });
        }
        if (action.type != ActionType::none && hooks.perform) hooks.perform(action, activeSource);
    }

    void endHold() {
        if (!active) return;
        active.reset();
        {
            std::lock_guard guard(shared->holdLock);
            shared->holding = false;
        }
        if (watchdog) {
            watchdog->invalidate();
            watchdog.reset();
        }
        if (frozen.exchange(false)) input.associateMouseAndCursor(platform::InputEvents::CursorAssociation::attached);
    }

    void abandon() {
        if (!active) return;
        const std::string button = *active;
        const bool fired = hold.fired.has_value();
        endHold();
        swallowUp.insert(button);
        if (!fired) {
            emit(GestureEvent{button, std::string(GestureEvent::Phase::up), hold.dx, hold.dy, 0, std::nullopt,
                              std::nullopt});
        }
    }

    void startWatchdog() {
        if (watchdog) watchdog->invalidate();
        watchdog = loop->addTimer(clock->now() + watchdogDelay, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            Diag::log([] { return std::string("input: watchdog, hold abandoned"); });
            self->abandon();
        });
    }

    void reconfigure(EngineConfig next) {
        loop->assertOnLoop();
        abandon();
        passing.clear();
        swallowUp.clear();
        config = std::move(next);
        if (tap) tap->setEnabled(config.enabled);
    }
};

const std::set<std::string, std::less<>>& InputLoop::externalButtons() {
    static const std::set<std::string, std::less<>> buttons = {std::string(AppSettings::gesture),
                                                               std::string(AppSettings::modeShift)};
    return buttons;
}

InputLoop::InputLoop(EngineConfig config, platform::InputEvents& input, std::shared_ptr<platform::Clock> clock)
    : input_(input), clock_(std::move(clock)), shared_(std::make_shared<Shared>()), config_(std::move(config)) {}

InputLoop::~InputLoop() { stop(); }

std::shared_ptr<InputLoop::Session> InputLoop::current() const {
    std::lock_guard guard(shared_->lock);
    return shared_->current;
}

void InputLoop::setHooks(Hooks hooks) {
    hooks_ = hooks;
    if (auto session = current()) {
        session->onInputThread([hooks = std::move(hooks)](Session& s) mutable { s.hooks = std::move(hooks); });
    }
}

bool InputLoop::start() {
    if (current()) return true;
    auto session = std::make_shared<Session>(input_, clock_, shared_, config_, hooks_);
    std::promise<bool> answer;
    auto installed = answer.get_future();
    std::thread thread = platform::Thread::start(
        std::string(threadName), platform::QualityOfService::userInteractive,
        [weak = std::weak_ptr<Session>(session), answer = std::move(answer)]() mutable {
            // Held for the whole run: a session that stop() gave up waiting
            // for stays alive until its thread is done with it.
            auto self = weak.lock();
            if (!self) {
                answer.set_value(false);
                return;
            }
            const bool ok = self->installTap();
            answer.set_value(ok);
            if (ok) self->run();
        });
    if (!installed.get()) {
        thread.join();
        return false;
    }
    session->thread = std::move(thread);
    std::lock_guard guard(shared_->lock);
    shared_->current = std::move(session);
    return true;
}

void InputLoop::stop() {
    auto session = current();
    if (!session) return;
    session->onInputThread([](Session& s) {
        s.endHold();
        s.loop->stop();
    });
    const bool finished = session->waitStopped(stopWait);
    if (session->thread.joinable()) {
        if (finished) {
            session->thread.join();
        } else {
            session->thread.detach();
        }
    }
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->current == session) shared_->current.reset();
    }
    if (session->frozen.exchange(false))
        input_.associateMouseAndCursor(platform::InputEvents::CursorAssociation::attached);
}

void InputLoop::update(EngineConfig config) {
    config_ = config;
    if (auto session = current()) {
        session->onInputThread([config = std::move(config)](Session& s) mutable { s.reconfigure(std::move(config)); });
    }
}

void InputLoop::press(std::string button, std::optional<std::string> source) {
    auto session = current();
    if (!session) return;
    session->onInputThread([button = std::move(button), source = std::move(source)](Session& s) {
        if (s.config.enabled) s.onPress(button, source);
    });
}

void InputLoop::release(std::string button) {
    auto session = current();
    if (!session) return;
    session->onInputThread([button = std::move(button)](Session& s) { s.onRelease(button); });
}

void InputLoop::externalMove(double dx, double dy) {
    auto session = current();
    if (!session) return;
    session->queueMove(dx, dy);
}

void InputLoop::abandonHold(std::string button) {
    auto session = current();
    if (!session) return;
    session->onInputThread([button = std::move(button)](Session& s) {
        if (s.active && *s.active == button) s.abandon();
    });
}

bool InputLoop::holding() const {
    std::lock_guard guard(shared_->holdLock);
    return shared_->holding;
}

std::shared_ptr<platform::RunLoop> InputLoop::runLoop() const {
    auto session = current();
    return session ? session->loop : nullptr;
}

}  // namespace kestrilo
