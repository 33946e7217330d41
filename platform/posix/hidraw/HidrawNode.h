#pragma once
// One hidraw interface as the system lists it: its name ("hidraw3"), its
// device node, what identifies it while it stays plugged in, and the
// properties read from sysfs.

#include <filesystem>
#include <string>

#include "platform/HidDeviceProperties.h"

namespace kestrilo::platform {

struct HidrawNode {
    std::string name;                  // "hidraw3"
    std::filesystem::path devicePath;  // <dev>/hidraw3
    // The resolved sysfs folder of the interface: a new plug gets a new one
    // (the HID device's sequence number is part of it) even under a reused name.
    std::string identity;
    HidDeviceProperties properties;
    bool numberedReports = false;      // reports begin with their report id
    // A HID device that a receiver's driver made for one of its paired
    // devices: its folder sits inside the receiver's HID device's.
    bool pairedDevice = false;

    friend bool operator==(const HidrawNode&, const HidrawNode&) = default;
};

}  // namespace kestrilo::platform
