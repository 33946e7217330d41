/*
 * Turns a handful of environment variables into a desktop, a source of mice and the log lines that
 * explain both. current() takes a snapshot of the variables, and decide() works from it: it
 * settles the desktop first, asking about the X server only where a rule depends on it, then the
 * display details, then the mice. The lines are gathered along the way, warnings ahead of the two
 * that state the outcome.
 */
#include "platform/DesktopChoice.h"

#include <cstdlib>

#include "platform/x11/X11Connection.h"

namespace kestrilo::platform {

namespace {

// Copies the text, since a later change to the environment may invalidate getenv's pointer. A
// variable set to nothing stays distinct from an unset one.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

DesktopChoice::Environment DesktopChoice::Environment::current() {
    return Environment{.desktop = variable("KESTRILO_DESKTOP"),
                       .hid = variable("KESTRILO_HID"),
                       .data = variable("KESTRILO_DATA"),
                       .display = variable("DISPLAY"),
                       .waylandDisplay = variable("WAYLAND_DISPLAY")};
}

std::string_view DesktopChoice::name(Desktop desktop) {
    switch (desktop) {
    case Desktop::x11: return "x11";
    case Desktop::wayland: return "wayland";
    // Leaves the switch so that the final return also covers a value outside the enumeration.
    case Desktop::simulated: break;
    }
    return "simulated";
}

std::string_view DesktopChoice::name(Hid hid) { return hid == Hid::hidraw ? "hidraw" : "virtual"; }

DesktopChoice DesktopChoice::decide(const Environment& environment, const Reachable& reachable) {
    DesktopChoice choice;
    const bool sandbox = present(environment.data);
    const bool hasDisplay = present(environment.display);
    // Asked at most once: opening a display that does not answer can take a while.
    std::optional<bool> answered;
    const auto xAnswers = [&] {
        // Without a DISPLAY the server is never asked, which also keeps the dereference valid; an
        // empty `reachable` counts as no answer.
        if (!answered) answered = hasDisplay && reachable && reachable(*environment.display);
        return *answered;
    };

    // A Wayland session outside a sandbox: its mice and its session bus are
    // real, whatever it lacks for input.
    const bool wayland = !sandbox && present(environment.waylandDisplay);
    // Hands the reason back unchanged, so a caller can switch to Wayland and set `why` in one
    // step.
    const auto inWayland = [&](std::string reason) {
        choice.desktop = Desktop::wayland;
        choice.startLines.push_back(
            "start: Wayland session without an X server: Wayland gives no program an event tap, synthesized keys "
            "or other programs' windows, so gestures are recognised but their key actions and clicks reach no "
            "Wayland window; the mice, the status item, the alerts and the file chooser are the session's");
        return reason;
    };

    std::string why;
    std::optional<std::string> asked = environment.desktop;
    // "wayland" lands here too: that desktop is reached only by the rules below, not by asking for
    // it. An empty value is also reported and dropped.
    if (asked && *asked != "sim" && *asked != "x11") {
        choice.startLines.push_back("start: ignoring KESTRILO_DESKTOP \"" + asked->substr(0, 40) +
                                    "\" (sim or x11)");
        asked.reset();
    }
    if (asked == "sim") {
        why = "KESTRILO_DESKTOP=sim";
    } else if (asked == "x11") {
        if (xAnswers()) {
            choice.desktop = Desktop::x11;
            why = "KESTRILO_DESKTOP=x11";
        } else {
            why = hasDisplay ? "the X server at " + *environment.display + " does not answer"
                             : "KESTRILO_DESKTOP=x11 without DISPLAY";
            // `wayland` is false in a sandbox, so there a failed x11 request stays on the
            // simulated desktop, the default of `choice`.
            if (wayland) why = inWayland(why);
        }
    } else if (sandbox) {
        // Tested before xAnswers(), so a sandbox contacts the X server only when x11 was asked for
        // by name.
        why = "sandbox instance";
    } else if (xAnswers()) {
        // `why` stays empty: the expected case needs no explanation in the log.
        choice.desktop = Desktop::x11;
    } else if (wayland) {
        why = inWayland(hasDisplay ? "the X server at " + *environment.display + " does not answer" : "no X server");
    } else {
        why = hasDisplay ? "the X server at " + *environment.display + " does not answer" : "no display";
    }
    if (choice.desktop == Desktop::x11) {
        choice.display = environment.display;
        // Reads the variable itself rather than `wayland`, so a sandbox told to use x11 is marked
        // as well.
        choice.xwayland = present(environment.waylandDisplay);
    }

    // An unset optional equals neither text and so reaches the last branch, where only a value
    // that was set is reported.
    if (environment.hid == "hidraw") {
        choice.hid = Hid::hidraw;
    } else if (environment.hid == "sim") {
        choice.hid = Hid::virtualDevices;
    } else {
        if (environment.hid)
            choice.startLines.push_back("start: ignoring KESTRILO_HID \"" + environment.hid->substr(0, 40) +
                                        "\" (hidraw or sim)");
        // The virtual mice are a sandbox's: a normal instance is the user's,
        // whose mice are real on any desktop, the simulated one included.
        choice.hid = sandbox ? Hid::virtualDevices : Hid::hidraw;
    }

    std::string desktopLine = "start: desktop " + std::string(name(choice.desktop));
    if (choice.display) desktopLine += " on " + *choice.display;
    // The dereference holds because Wayland is chosen only when `wayland` found this variable set
    // and not empty.
    if (choice.desktop == Desktop::wayland) desktopLine += " on " + *environment.waylandDisplay;
    if (choice.xwayland) desktopLine += " (XWayland: X11 applications only)";
    // With no display at all the line reads "start: desktop simulated (no display)".
    if (!why.empty()) desktopLine += " (" + why + ")";
    choice.startLines.push_back(std::move(desktopLine));
    choice.startLines.push_back("start: HID backend " + std::string(name(choice.hid)));
    return choice;
}

DesktopChoice DesktopChoice::fromEnvironment() {
    // The check goes in as a function, not as a finished answer, so a run with
    // KESTRILO_DESKTOP=sim never waits for an X server.
    return decide(Environment::current(), [](const std::string& display) { return X11Connection::reachable(display); });
}

}  // namespace kestrilo::platform
