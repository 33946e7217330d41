#pragma once
// A client of a test's X server (XvfbServer) that plays the rest of the
// session: the application whose window receives what the program posts, the
// hardware (XTest presses and motion, as another client than the program),
// and the window manager (the EWMH properties of the root and of its
// windows). Xlib stays in the .cpp file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::testing {

class X11TestClient {
public:
    using WindowId = unsigned long;
    using Symbol = unsigned long;

    // What reached one of the client's windows.
    struct Event {
        enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease };
        Kind kind;
        Symbol symbol = 0;   // key events: the key's first symbol in the mapping at reading time
        // Key events: the symbol an application reads from the event, that of
        // the key's group and level under the event's state (with the mapping
        // at reading time).
        Symbol typed = 0;
        unsigned code = 0;   // key code or button
        unsigned state = 0;  // modifier and button state before the event
        WindowId window = 0;
        bool operator==(const Event&) const = default;
    };

    explicit X11TestClient(const std::string& display);
    ~X11TestClient();
    X11TestClient(const X11TestClient&) = delete;
    X11TestClient& operator=(const X11TestClient&) = delete;

    [[nodiscard]] bool connected() const;

    // A mapped top-level window that records key and button events; with
    // `focus` it takes the keyboard focus and the pointer is put in its middle.
    WindowId openWindow(int x, int y, int width, int height, bool focus = true);
    void moveResize(WindowId window, int x, int y, int width, int height);
    void closeWindow(WindowId window);

    // The application's own properties.
    void setPid(WindowId window, long pid);
    void setClass(WindowId window, const std::string& instance, const std::string& className);
    void setWindowType(WindowId window, const std::string& typeAtom);
    void setClientMachine(WindowId window, const std::string& host);
    void setStates(WindowId window, const std::vector<std::string>& stateAtoms);
    // _NET_WM_NAME, as UTF-8.
    void setTitle(WindowId window, const std::string& title);
    // The server's atom of that name.
    long atom(const std::string& name);

    // Any client's window whose WM_NAME is `name`, anywhere below the root:
    // its parent, its place on the screen and its size, and whether it is
    // viewable; the first found, depth first.
    struct FoundWindow {
        WindowId window = 0;
        WindowId parent = 0;
        bool parentIsRoot = false;
        int x = 0, y = 0;  // on the root
        int width = 0, height = 0;
        bool viewable = false;
    };
    std::optional<FoundWindow> findWindow(const std::string& name);
    // The window that owns a selection ("_NET_SYSTEM_TRAY_S0"); 0 for none.
    WindowId selectionOwner(const std::string& selection);
    // WM_CLASS of any client's window: instance NUL class NUL, as sent.
    std::optional<std::string> windowClass(WindowId window);

    // The window manager's root properties.
    void setActiveWindow(WindowId window);
    void setClientList(const std::vector<WindowId>& windows);
    // The work area of each desktop (x, y, width, height), and the current desktop.
    void setWorkAreas(const std::vector<long>& areas, long currentDesktop);
    // The root's _NET_SUPPORTED, as a window manager states what it does.
    void setSupported(const std::vector<std::string>& atoms);
    // Takes the window manager's place on the root, so that the requests
    // sent to it arrive here: the windows asked to be activated, in order.
    void actAsWindowManager();
    std::vector<WindowId> activationRequests();
    // Any other request sent to the window manager: the message's type, the
    // window it is about, and its five data items.
    struct ManagerRequest {
        std::string type;
        WindowId window = 0;
        std::vector<long> data;
        bool operator==(const ManagerRequest&) const = default;
    };
    // Waits (up to 10 s, only so that a broken test ends) until at least
    // `count` of them arrived; answers them all.
    std::vector<ManagerRequest> managerRequests(std::size_t count);
    // A RandR monitor (replaces one of the same name).
    void addMonitor(const std::string& name, int x, int y, int width, int height);

    // The hardware, through XTest.
    void pressButton(unsigned button);
    void releaseButton(unsigned button);
    // Presses and releases `button` `times` times with nothing between the
    // requests, as quickly as the server takes them.
    void clickRapidly(unsigned button, int times);
    void moveBy(int dx, int dy);
    void warpTo(int x, int y);
    struct Position {
        int x = 0;
        int y = 0;
        bool operator==(const Position&) const = default;
    };
    [[nodiscard]] Position pointer();

    // The keyboard mapping.
    [[nodiscard]] unsigned codeOf(Symbol symbol);
    [[nodiscard]] std::vector<Symbol> symbolsOf(unsigned code);
    void setSymbols(unsigned code, const std::vector<Symbol>& symbols);
    // The layout as a user sets it: setxkbmap with these arguments
    // ("-layout", "us,de"), against this client's server.
    void setLayout(const std::vector<std::string>& setxkbmapArguments);
    // Locks the keyboard's group (0 is the first layout), as a layout switch does.
    void lockGroup(unsigned group);
    // The keyboard's group now.
    [[nodiscard]] unsigned group();
    // Whether any key is down now.
    [[nodiscard]] bool anyKeyDown();
    // The name of a symbol, for messages.
    static std::string name(Symbol symbol);
    static Symbol symbol(const std::string& name);

    // Everything that reached the windows so far, after the server has
    // answered every request before (also the program's, when it synced).
    std::vector<Event> events();
    // Waits (up to 10 s, only so that a broken test ends) until at least
    // `count` events arrived; answers them all.
    std::vector<Event> waitForEvents(std::size_t count);
    void clearEvents();
    void sync();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

std::string describe(const X11TestClient::Event& event);

}  // namespace kestrilo::testing
