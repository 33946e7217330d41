/*
 * Ties the mouse service's callbacks to the gesture engine and works out from the settings, the
 * engine and the Options+ state whether diverting is allowed. The hooks set by connect share
 * ownership of the engine, while divert and apply only look at it during the call.
 */
#include "app/shell/MouseRoad.h"

namespace kestrilo::MouseRoad {

void connect(MouseService& mouse, std::shared_ptr<GestureEngine> engine) {
    mouse.onButton = [engine](const std::string& button, bool down, const std::optional<std::string>& id) {
        if (down) {
            engine->press(button, id);
        } else {
            engine->release(button);
        }
    };
    mouse.onMove = [engine](double dx, double dy) { engine->input().externalMove(dx, dy); };
    mouse.onButtonForgotten = [engine](const std::string& button, const std::string&) {
        engine->input().abandonHold(button);
    };
}

void divert(MouseService& mouse, const AppSettings& settings, const GestureEngine* engine,
            MouseService::OptionsPlus optionsPlus) {
    // A null engine forbids diverting, and so does any Options+ state other than notRunning.
    const bool allowed = settings.enabled && engine && engine->isRunning() &&
                         optionsPlus == MouseService::OptionsPlus::notRunning;
    mouse.setDiverting(allowed ? MouseService::Divert::allowed : MouseService::Divert::forbidden, optionsPlus);
}

void apply(MouseService& mouse, const AppSettings& settings, const GestureEngine* engine,
           MouseService::OptionsPlus optionsPlus) {
    mouse.setWanted(settings.devices);
    divert(mouse, settings, engine, optionsPlus);
}

}  // namespace kestrilo::MouseRoad
