#pragma once
// The host status block of the settings page's "state" and "status"
// messages. Built fresh for every message by the application; a plain value
// here.

#include <string>

#include "core/hidpp/ScrollSpeed.h"
#include "core/json/Value.h"

namespace kestrilo {

struct HostStatus {
    std::string version = "0.0.0";
    bool running = false;        // the event tap is installed and running
    bool sandbox = false;        // KESTRILO_DATA is set and not empty
    // The page's own name for the desktop it runs on; the page tells the user
    // which system it really is from the browser itself.
    std::string platform = "mac";
    bool accessibility = false;
    bool captureApp = false;     // the screenshot application is installed
    ScrollSpeed::Status scroll{ScrollSpeed::systemDefault};
    // A Wayland session without an X server: gestures' key actions and
    // clicks reach none of its windows.
    bool wayland = false;
    // A Wayland session whose X server (Xwayland) the program runs on:
    // gestures' key actions and clicks reach its X11 applications only.
    bool xwayland = false;
    // What a panel shows of the status item: "shown" (its menu too),
    // "withoutMenu" (a panel that cannot draw its menu) or "notShown"; the
    // page offers what the menu would while it is not "shown".
    std::string statusItem = "shown";

    // The screenshot application is installed: "/Applications/Shottr.app"
    // or "Applications/Shottr.app" in the home folder exists. Looked up anew
    // on every call.
    [[nodiscard]] static bool shottrInstalled();

    // "version", "running", "sandbox", "platform", "accessibility",
    // "captureApp", "scroll", in this order; then "wayland" (true),
    // "xwayland" (true) and "statusItem" only where they differ from the
    // usual desktop's.
    [[nodiscard]] json::Value toJSON() const;
    friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

}  // namespace kestrilo
