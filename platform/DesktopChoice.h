#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::platform {

// Which desktop and which HID devices a run uses, decided once at start from
// the environment:
//
// - KESTRILO_DESKTOP "sim" or "x11" chooses the desktop; "x11" falls back to
//   the simulated one (with a line saying so) when the X server cannot be
//   reached. Any other value counts as unset.
// - Unset: a sandbox instance (KESTRILO_DATA set and not empty) runs on the
//   simulated desktop; otherwise the X11 desktop when DISPLAY names an X
//   server that answers, the Wayland session when WAYLAND_DISPLAY names one
//   (and no X server answers), and the simulated one without a display.
//   The Wayland session gives a program no event tap, no synthesized keys
//   and no other program's windows: the simulated desktop stands in for
//   those alone, while the mice, the status item, the alerts and the portal
//   are the session's own. A KESTRILO_DESKTOP=x11 without an X server in a
//   Wayland session falls back to it as well.
// - KESTRILO_HID "hidraw" or "sim" chooses the mice; unset, a sandbox
//   instance uses the virtual ones of the scenario and every other run the
//   real devices (hidraw), whichever its desktop.
//
// Pure: the environment and the X server's answer come in as values, so that
// each rule is tested without a display.
struct DesktopChoice {
    enum class Desktop { simulated, x11, wayland };
    enum class Hid { virtualDevices, hidraw };

    struct Environment {
        std::optional<std::string> desktop;         // KESTRILO_DESKTOP
        std::optional<std::string> hid;             // KESTRILO_HID
        std::optional<std::string> data;            // KESTRILO_DATA
        std::optional<std::string> display;         // DISPLAY
        std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY

        static Environment current();
    };
    // Whether the X server of a display name answers.
    using Reachable = std::function<bool(const std::string& display)>;

    Desktop desktop = Desktop::simulated;
    Hid hid = Hid::virtualDevices;
    // The X display to open (set exactly when desktop is x11).
    std::optional<std::string> display;
    // The X server is a Wayland session's own (Xwayland: WAYLAND_DISPLAY is
    // set beside DISPLAY): gestures' keys and clicks reach its X11
    // applications, never its Wayland windows.
    bool xwayland = false;
    // What the diagnostic log's start lines say about the choice, in order.
    std::vector<std::string> startLines;

    static DesktopChoice decide(const Environment& environment, const Reachable& reachable);
    // From the process environment, asking the X server itself.
    static DesktopChoice fromEnvironment();

    // Whether the session's D-Bus services (status item, notifications,
    // portal, logind) are to be used: on the X11 desktop and in a Wayland
    // session.
    [[nodiscard]] bool usesSessionBus() const { return desktop != Desktop::simulated; }

    // Names for the log: "x11", "wayland", "simulated"; "hidraw", "virtual".
    static std::string_view name(Desktop desktop);
    static std::string_view name(Hid hid);
};

}  // namespace kestrilo::platform
