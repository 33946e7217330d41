#pragma once
// What lies between the mouse service and the gesture engine, the same for
// the application delegate, the page host of the browser tests and the
// benchmarks: the service's button and motion hooks feeding the engine, and
// the settings' share of the mice (their per-model settings and whether the
// gesture buttons may be diverted).

#include <memory>

#include "app/input/GestureEngine.h"
#include "app/mouse/MouseService.h"
#include "core/model/AppSettings.h"

namespace kestrilo::MouseRoad {

// Before the service starts. Presses and releases of the diverted buttons
// and their motion go to the engine (on the HID thread); a held button the
// service lost track of ends its hold at once. The hooks hold the engine.
void connect(MouseService& mouse, std::shared_ptr<GestureEngine> engine);

// Main thread. The gesture buttons may be diverted while gestures are on,
// the engine runs and Logi Options+ does not; the service hears both.
void divert(MouseService& mouse, const AppSettings& settings, const GestureEngine* engine,
            MouseService::OptionsPlus optionsPlus);

// Main thread, after a change of the live settings: the per-model settings
// to write, then diverting as above.
void apply(MouseService& mouse, const AppSettings& settings, const GestureEngine* engine,
           MouseService::OptionsPlus optionsPlus);

}  // namespace kestrilo::MouseRoad
