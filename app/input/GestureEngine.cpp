/*
 * Joins the input loop to the guard's samples and the action runner through four hooks set once in
 * the constructor. At a press the loop asks shouldPause, which judges the latest sample; a gesture
 * that fires goes to the runner, and events go to the current handler. New settings reach both the
 * guard and the loop, and start and stop keep the two running together.
 */
#include "app/input/GestureEngine.h"

#include "core/gesture/EngineConfig.h"
#include "core/gesture/PauseRules.h"

namespace kestrilo {

GestureEngine::GestureEngine(const AppSettings& settings, platform::Desktop& desktop,
                             std::shared_ptr<ActionRunner> actions, std::shared_ptr<platform::Clock> clock,
                             std::shared_ptr<platform::RunLoop> mainLoop)
    : guardian_(desktop.workspace(), desktop.windowServer(), std::move(mainLoop)),
      input_(EngineConfig::from(settings), desktop.inputEvents(), std::move(clock)) {
    guardian_.setCheckFullscreen(settings.pauseInFullscreen);

    // The hooks run on the input thread and may outlive this engine there
    // (a thread that stop gave up waiting for): they hold what they use.
    InputLoop::Hooks hooks;
    hooks.emit = [handler = handler_](const GestureEvent& event) {
        std::shared_ptr<const OnGesture> onGesture;
        {
            std::lock_guard guard(handler->lock);
            onGesture = handler->onGesture;
        }
        if (onGesture && *onGesture) (*onGesture)(event);
    };
    hooks.shouldPause = [sample = guardian_.sample()](const EngineConfig& config) {
        const ForegroundGuard::Front front = sample->read();
        if (config.pauseInGames && PauseRules::isGame(front.executable, front.name, config.games)) return true;
        // The sample may be older than the settings, so the setting is tested here too: a
        // full-screen state sampled before the check was switched off no longer pauses.
        return front.fullscreen && config.pauseInFullscreen;
    };
    hooks.foregroundName = [sample = guardian_.sample()]() -> std::optional<std::string> {
        ForegroundGuard::Front front = sample->read();
        return front.name ? front.name : front.executable;
    };
    hooks.perform = [actions = std::move(actions)](const GestureAction& action,
                                                   const std::optional<std::string>& source) {
        if (actions) actions->enqueue(action, source);
    };
    input_.setHooks(std::move(hooks));
}

GestureEngine::~GestureEngine() { stop(); }

void GestureEngine::setOnGesture(OnGesture handler) {
    // Built before the lock is taken, so that an event waits only for the pointer to be replaced.
    auto replacement = std::make_shared<const OnGesture>(std::move(handler));
    std::lock_guard guard(handler_->lock);
    handler_->onGesture = std::move(replacement);
}

bool GestureEngine::start() {
    if (isRunning_) return true;
    isRunning_ = input_.start();
    // A loop that failed to start leaves the guard idle and isRunning_ false, so start can be
    // tried again.
    if (isRunning_) guardian_.start();
    return isRunning_;
}

void GestureEngine::stop() {
    input_.stop();
    guardian_.stop();
    isRunning_ = false;
}

void GestureEngine::apply(const AppSettings& settings) {
    // The guard uses the flag from its next sample on; nothing is sampled here.
    guardian_.setCheckFullscreen(settings.pauseInFullscreen);
    input_.update(EngineConfig::from(settings));
}

void GestureEngine::press(std::string button, std::optional<std::string> source) {
    input_.press(std::move(button), std::move(source));
}

void GestureEngine::release(std::string button) { input_.release(std::move(button)); }

}  // namespace kestrilo
