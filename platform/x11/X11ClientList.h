#pragma once
// The window manager's client list (_NET_CLIENT_LIST) and what is known of
// each window in it: the application it belongs to. Each refresh reads the
// list again and asks the server only about the windows new to it, every
// request of a batch sent before the first answer is read, and forgets the
// windows that left it; so a change of the list costs in proportion to what
// changed, not to the length of the list (beyond comparing the window ids
// read). A window's properties are read once, when it joins the list.
//
// A call asks about one batch of new windows at most, so that a list that
// gains tens of thousands of ids at once (a window manager's fault) holds
// the refreshing thread for one batch at a time: while asking() answers
// true, resume() asks about the next. Until a window has been asked about
// it is no application of applications().
//
// It has an X connection of its own (XCB, for requests that do not wait for
// each other). refresh(), asking(), resume() and windowsAsked() from one
// thread at a time; applications() from any thread, also while a refresh
// runs. For the .cpp files of platform/x11.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Workspace.h"

namespace kestrilo::platform {

// What a window tells of its application.
struct WindowFacts {
    std::optional<std::string> machine;  // WM_CLIENT_MACHINE
    std::optional<std::int64_t> pid;     // _NET_WM_PID
    std::optional<std::string> wmClass;  // WM_CLASS as sent: instance NUL class NUL
};

// The application of a window as the session tells it: its _NET_WM_PID
// unless WM_CLIENT_MACHINE names another machine than `host`, the
// executable of that process from /proc, and its WM_CLASS class (else the
// instance) as its name and identifier. None when it tells neither a
// process nor a name.
std::optional<RunningApplication> applicationOf(const WindowFacts& facts, const std::string& host);

class X11ClientList {
public:
    using WindowId = std::uint32_t;
    struct Listed {
        WindowId window = 0;  // the first listed window of the application
        RunningApplication application;
    };

    // None when the display cannot be opened.
    static std::unique_ptr<X11ClientList> open(const std::string& display, std::string host);
    ~X11ClientList();
    X11ClientList(const X11ClientList&) = delete;
    X11ClientList& operator=(const X11ClientList&) = delete;

    // What a refresh found: the processes that have a listed window now and
    // had none before, and those that had one and have none now.
    struct Changes {
        std::vector<RunningApplication> launched;  // in the order of the list
        std::vector<RunningApplication> ended;
    };
    // Reads the list again: tells what the windows that left ended, and
    // what the first batch of the new windows launched. When the server went
    // away, what was known stays and nothing changed.
    Changes refresh();
    // Whether new windows of the list wait to be asked about.
    [[nodiscard]] bool asking() const;
    // Asks about the next batch of them; what they launched.
    Changes resume();
    // The applications of the listed windows that have a process, one per
    // process (its first window), in the order of the list.
    [[nodiscard]] std::vector<Listed> applications() const;
    // How many windows the server was asked about since the list was opened.
    [[nodiscard]] std::size_t windowsAsked() const;

    struct Impl;

private:
    explicit X11ClientList(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrilo::platform
