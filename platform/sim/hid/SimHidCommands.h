#pragma once
// The HID commands of the simulated desktop's control socket, each naming an
// interface by its scenario key ("device") and, where it matters, a mouse by
// its device index ("index"; left out: the interface's only or lowest mouse):
//
//   "hidDevices"                      the interfaces, plugged or not, and their mice
//   "hidLoad" {path}                  adds the interfaces of a scenario file
//   "hidPlug" / "hidUnplug" {device}  plugs an interface in or out
//   "hidConnect" / "hidDisconnect"    a paired mouse's link comes up or goes down
//   "hidPress" / "hidRelease" {device, index, button}
//                                     the hand on a button: "gesture", "modeShift" or a control id
//   "hidMove" {device, index, dx, dy} moves the mouse (raw motion while a control is diverted)
//   "hidBattery" {device, index, percent, charging}
//                                     sets the battery's level and charging state
//   "hidMouse" {device, index}        the mouse's state as the host has written it
//   "hidFault" {device, kind, ...}    adds a fault (HidFault's fields; "delay" in seconds)
//   "hidClearFaults" {device}
//   "hidRequests" / "hidClearRequests" the request log
//
// The subscriptions keep the commands registered.

#include <memory>
#include <vector>

#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {
class ControlCommands;
}

namespace kestrilo::platform::sim {

class SimHid;

namespace SimHidCommands {

std::vector<Subscription> registerAll(const std::shared_ptr<SimHid>& hid, ControlCommands& commands);

}  // namespace SimHidCommands

}  // namespace kestrilo::platform::sim
