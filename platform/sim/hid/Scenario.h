#pragma once
// Scenario files: the virtual devices of the simulated desktop as data.
//
//   {
//     "mice": { "<model>": { mouse }, ... },
//     "interfaces": [ { interface }, ... ]
//   }
//
// An interface: "key" (unique), "kind" ("receiver", "cableMouse",
// "bluetoothMouse", "plain"), "productId", optional "plugged" (true),
// "product", "vendorId", "transport" and "usagePairs" ([[page, usage], ...])
// over the kind's defaults (null makes a property missing), then "paired"
// ([{"index": 1, "mouse": "<model>", "connected": true}]) for a receiver or
// "mouse": "<model>" for a cable or Bluetooth mouse.
//
// A mouse (or another device paired the same way): "name", "productId",
// optional "kind" ("mouse" or "keyboard", what its name feature reports),
// "features" (in index order from 1, each a feature id or [id, version]),
// and the state of its features: "unifiedBattery" {percent, level,
// status: "discharging" | "charging" | "chargingSlowly" | "full" | "error",
// externalPower}, "batteryVoltage" {millivolts, flags}, "dpi" {current,
// default, list: [200, {"step": 50}, 8000], liftOff}, "reportRate"
// {intervalMask, intervalMs, rateMask, rateIndex}, "onboardMode" ("onboard"
// or "host"), "smartShift" {mode: "free" | "ratchet" | n, autoDisengage,
// torque}, "hiResWheelMode", "thumbWheel" {reporting, direction} and
// "controls" [{cid, task, flags, additionalFlags, position, group,
// groupMask, diverted, rawXYDiverted, remap}]. Numbers may be written as
// "0x..." texts. Unknown keys are errors, so a typo does not pass unseen.

#include <expected>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/sim/hid/VirtualInterfaceSpec.h"

namespace kestrilo::platform::sim {

struct ScenarioDevice {
    VirtualInterfaceSpec spec;
    bool plugged = true;
};

[[nodiscard]] std::expected<std::vector<ScenarioDevice>, Error> parseScenario(std::string_view json);

}  // namespace kestrilo::platform::sim
