/*
 * Drives an X server over one Xlib connection: it opens windows, fakes input, writes
 * window-manager properties and records what comes back. Methods that change the server end with
 * XSync, so the server has processed their requests before the caller goes on. events() drains the
 * connection and sorts what it finds into three lists (input, activations, other client messages),
 * and the waiting methods repeat that drain until their list is long enough or time runs out. Only
 * the input list can be cleared. Check connected() before calling anything that talks to the
 * server.
 */
#include "tests/support/X11TestClient.h"

// Before Xlib, whose macros (None, Status) the test framework's headers must not meet.
#include "tests/support/ChildProcess.h"

#include <X11/Xlib.h>
// XKB's declarations take Xlib's types.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

namespace kestrilo::testing {

struct X11TestClient::Impl {
    Display* d = nullptr;
    Window root = None;
    std::vector<Window> windows;
    std::vector<Event> received;
    // Nothing empties this list or the next, so later waits see earlier entries again.
    std::vector<WindowId> activations;
    std::vector<ManagerRequest> requests;

    // False makes the server create an atom it does not know yet.
    Atom atom(const std::string& name) const { return XInternAtom(d, name.c_str(), False); }
    std::string name(Atom atom) const {
        char* text = XGetAtomName(d, atom);
        std::string out = text ? text : "";
        if (text) XFree(text);
        return out;
    }

    // For format 32 Xlib reads an array of long, even where long has 64 bits, so the values must
    // stay long and the count is in items. An empty vector leaves the property present with no
    // items.
    void setLongs(Window window, const std::string& property, Atom type, const std::vector<long>& values) {
        XChangeProperty(d, window, atom(property), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        XSync(d, False);
    }

    // Column 0 of the key's row, asked from the server each time; modifiers play no part, so Shift
    // with the a key still gives a.
    Symbol firstSymbol(unsigned code) {
        int per = 0;
        KeySym* symbols = XGetKeyboardMapping(d, static_cast<KeyCode>(code), 1, &per);
        Symbol first = symbols && per > 0 ? symbols[0] : NoSymbol;
        if (symbols) XFree(symbols);
        return first;
    }

    // What an application's lookup (XLookupString) gives for the event.
    Symbol typed(XkbDescPtr& xkb, unsigned code, unsigned state) {
        // Fetched at the first key event of a drain and shared by the rest; read() owns it and
        // frees it.
        if (!xkb) xkb = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
        KeySym symbol = NoSymbol;
        unsigned consumed = 0;
        // The state carries the group in bits 13 and 14 beside the modifiers: 0x2001 is Shift in
        // the second group.
        if (xkb && !XkbTranslateKeyCode(xkb, static_cast<KeyCode>(code), state, &consumed, &symbol)) return NoSymbol;
        return symbol;
    }

    void read() {
        XkbDescPtr xkb = nullptr;
        // XPending keeps XNextEvent from blocking once the queue is empty.
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            Event event{};
            // Must come before the general client message branch, or activations would land among
            // the other requests.
            if (e.type == ClientMessage && e.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) {
                activations.push_back(e.xclient.window);
                continue;
            }
            if (e.type == ClientMessage) {
                // The data is taken as the union's five longs, which fits format 32 messages such
                // as those of EWMH.
                ManagerRequest request{name(e.xclient.message_type), e.xclient.window,
                                       std::vector<long>(std::begin(e.xclient.data.l), std::end(e.xclient.data.l))};
                requests.push_back(std::move(request));
                continue;
            }
            switch (e.type) {
                case KeyPress:
                case KeyRelease:
                    event.kind = e.type == KeyPress ? Event::Kind::keyPress : Event::Kind::keyRelease;
                    event.code = e.xkey.keycode;
                    event.state = e.xkey.state;
                    event.window = e.xkey.window;
                    event.symbol = firstSymbol(e.xkey.keycode);
                    event.typed = typed(xkb, e.xkey.keycode, e.xkey.state);
                    break;
                case ButtonPress:
                case ButtonRelease:
                    event.kind = e.type == ButtonPress ? Event::Kind::buttonPress : Event::Kind::buttonRelease;
                    event.code = e.xbutton.button;
                    event.state = e.xbutton.state;
                    event.window = e.xbutton.window;
                    break;
                default:
                    // Continues the while loop, not the switch: exposures and structure events are
                    // dropped before the push below.
                    continue;
            }
            received.push_back(event);
        }
        // True frees the whole description, whatever the component mask says.
        if (xkb) XkbFreeKeyboard(xkb, 0, True);
    }
};

X11TestClient::X11TestClient(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->d = XOpenDisplay(display.c_str());
    if (!impl_->d) return;
    impl_->root = DefaultRootWindow(impl_->d);
    // A client of XKB, as applications are: the group comes in an event's state.
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    // The versions go in as the library's and come back as the server's. A failure is reported,
    // but the connection stays open.
    if (!XkbQueryExtension(impl_->d, &opcode, &event, &error, &major, &minor)) ADD_FAILURE() << "no XKB";
}

// Closing the connection also makes the server destroy the windows this client created.
X11TestClient::~X11TestClient() {
    if (impl_->d) XCloseDisplay(impl_->d);
}

bool X11TestClient::connected() const { return impl_->d != nullptr; }

X11TestClient::WindowId X11TestClient::openWindow(int x, int y, int width, int height, bool focus) {
    Display* d = impl_->d;
    Window window = XCreateSimpleWindow(d, impl_->root, x, y, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, 0, 0);
    // Input is selected before the window is mapped, so that no event is missed in between.
    XSelectInput(d, window, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask);
    XMapRaised(d, window);
    XSync(d, False);
    if (focus) {
        // X refuses the focus to a window that is not viewable (BadMatch), so this has to follow
        // the mapping.
        XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
        // Faked button presses go to the window under the pointer, not to the focused one. The
        // target is relative to the window: a 200 by 100 window gets the pointer at 100, 50.
        XWarpPointer(d, None, window, 0, 0, 0, 0, width / 2, height / 2);
        XSync(d, False);
    }
    impl_->windows.push_back(window);
    return window;
}

void X11TestClient::moveResize(WindowId window, int x, int y, int width, int height) {
    XMoveResizeWindow(impl_->d, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(impl_->d, False);
}

// Events already recorded for the window stay in the list.
void X11TestClient::closeWindow(WindowId window) {
    XDestroyWindow(impl_->d, window);
    XSync(impl_->d, False);
}

void X11TestClient::setPid(WindowId window, long pid) { impl_->setLongs(window, "_NET_WM_PID", XA_CARDINAL, {pid}); }

void X11TestClient::setClass(WindowId window, const std::string& instance, const std::string& className) {
    XClassHint hint;
    // XClassHint wants writable char pointers, so the const arguments are copied; the copies must
    // outlive the XSetClassHint call.
    std::string i = instance, c = className;
    hint.res_name = i.data();
    hint.res_class = c.data();
    XSetClassHint(impl_->d, window, &hint);
    XSync(impl_->d, False);
}

void X11TestClient::setWindowType(WindowId window, const std::string& typeAtom) {
    impl_->setLongs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM, {static_cast<long>(impl_->atom(typeAtom))});
}

void X11TestClient::setClientMachine(WindowId window, const std::string& host) {
    XChangeProperty(impl_->d, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host.data()), static_cast<int>(host.size()));
    XSync(impl_->d, False);
}

// Replaces the whole property directly; no request goes to a window manager.
void X11TestClient::setStates(WindowId window, const std::vector<std::string>& stateAtoms) {
    std::vector<long> atoms;
    for (const auto& s : stateAtoms) atoms.push_back(static_cast<long>(impl_->atom(s)));
    impl_->setLongs(window, "_NET_WM_STATE", XA_ATOM, atoms);
}

long X11TestClient::atom(const std::string& name) { return static_cast<long>(impl_->atom(name)); }

namespace {

// Windows of other clients may go while they are looked at: their errors are let be.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// Tests each child before descending into it, and siblings from the bottom of the stack up, so of
// two equally named siblings the lower one is found. The starting window itself is not tested.
std::optional<X11TestClient::FoundWindow> findBelow(Display* d, Window root, Window window, const std::string& name) {
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    // Fails when the window has gone since its parent was listed; the search then goes on with the
    // next sibling.
    if (!XQueryTree(d, window, &rootReturn, &parent, &children, &count)) return std::nullopt;
    std::optional<X11TestClient::FoundWindow> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* title = nullptr;
        if (XFetchName(d, children[i], &title) && title) {
            if (name == title) {
                XWindowAttributes attributes{};
                Window child = None;
                int x = 0, y = 0;
                // Translating the window's own origin gives its place on the root however deeply
                // it is nested. If it vanishes here, found stays empty and the search continues.
                if (XGetWindowAttributes(d, children[i], &attributes) &&
                    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child))
                    found = X11TestClient::FoundWindow{children[i], window, window == root, x, y,
                                                       attributes.width, attributes.height,
                                                       attributes.map_state == IsViewable};
            }
            XFree(title);
        }
        if (!found) found = findBelow(d, root, children[i], name);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

std::optional<X11TestClient::FoundWindow> X11TestClient::findWindow(const std::string& name) {
    // Delivers errors of earlier requests to the usual handler before it is replaced. The handler
    // is process-wide, so other threads' Xlib errors are ignored too during the search.
    XSync(impl_->d, False);
    auto* previous = XSetErrorHandler(ignoreError);
    auto found = findBelow(impl_->d, impl_->root, impl_->root, name);
    // Collects the search's late errors while they are still ignored.
    XSync(impl_->d, False);
    XSetErrorHandler(previous);
    return found;
}

X11TestClient::WindowId X11TestClient::selectionOwner(const std::string& selection) {
    return XGetSelectionOwner(impl_->d, impl_->atom(selection));
}

std::optional<std::string> X11TestClient::windowClass(WindowId window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so up to 4096 bytes are read. A missing property is still
    // Success, with type None. Errors are not ignored here as in findWindow, so the window must
    // exist.
    if (XGetWindowProperty(impl_->d, window, XA_WM_CLASS, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success || type == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Built with the length because the value contains NULs: instance app and class App give 8
    // bytes.
    std::string text(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return text;
}

// Sets only _NET_WM_NAME; findWindow compares WM_NAME, so it does not find a window by this title.
void X11TestClient::setTitle(WindowId window, const std::string& title) {
    XChangeProperty(impl_->d, window, impl_->atom("_NET_WM_NAME"), impl_->atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XSync(impl_->d, False);
}

void X11TestClient::setActiveWindow(WindowId window) {
    impl_->setLongs(impl_->root, "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(window)});
}

// Both properties get the same order; EWMH reads the stacking one from bottom to top.
void X11TestClient::setClientList(const std::vector<WindowId>& windows) {
    std::vector<long> ids(windows.begin(), windows.end());
    impl_->setLongs(impl_->root, "_NET_CLIENT_LIST", XA_WINDOW, ids);
    impl_->setLongs(impl_->root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW, ids);
}

// Four numbers per desktop, so two desktops take eight.
void X11TestClient::setWorkAreas(const std::vector<long>& areas, long currentDesktop) {
    impl_->setLongs(impl_->root, "_NET_WORKAREA", XA_CARDINAL, areas);
    impl_->setLongs(impl_->root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {currentDesktop});
}

void X11TestClient::setSupported(const std::vector<std::string>& atoms) {
    std::vector<long> values;
    for (const auto& name : atoms) values.push_back(static_cast<long>(impl_->atom(name)));
    impl_->setLongs(impl_->root, "_NET_SUPPORTED", XA_ATOM, values);
}

void X11TestClient::actAsWindowManager() {
    // Only one client at a time may select redirection on the root; another gets BadAccess. From
    // here on, other clients' requests to map top-level windows come here as events, which read()
    // drops, unless those windows are override-redirect.
    XSelectInput(impl_->d, impl_->root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(impl_->d, False);
}

std::vector<X11TestClient::WindowId> X11TestClient::activationRequests() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The comma runs a drain before each check, so the first activation ends the wait. On a
    // timeout the answer is empty.
    while (events(), impl_->activations.empty() && std::chrono::steady_clock::now() < limit) {
        pollfd p{ConnectionNumber(impl_->d), POLLIN, 0};
        ::poll(&p, 1, 50);
    }
    return impl_->activations;
}

std::vector<X11TestClient::ManagerRequest> X11TestClient::managerRequests(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts from the client's start: after three requests, waiting for two more takes a count of
    // 5.
    while (events(), impl_->requests.size() < count && std::chrono::steady_clock::now() < limit) {
        pollfd p{ConnectionNumber(impl_->d), POLLIN, 0};
        ::poll(&p, 1, 50);
    }
    return impl_->requests;
}

void X11TestClient::addMonitor(const std::string& name, int x, int y, int width, int height) {
    // Zero outputs: the monitor is a bare rectangle tied to no output.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(impl_->d, 0);
    monitor->name = impl_->atom(name);
    monitor->x = x;
    monitor->y = y;
    monitor->width = width;
    monitor->height = height;
    // Millimetres at 4 pixels each, about 102 DPI: 1920 pixels become 480 mm.
    monitor->mwidth = width / 4;
    monitor->mheight = height / 4;
    monitor->primary = False;
    monitor->automatic = False;
    XRRSetMonitor(impl_->d, impl_->root, monitor);
    XRRFreeMonitors(monitor);
    XSync(impl_->d, False);
}

void X11TestClient::pressButton(unsigned button) {
    // The last argument of the XTest calls is a delay in milliseconds; CurrentTime is 0, so there
    // is none.
    XTestFakeButtonEvent(impl_->d, button, True, CurrentTime);
    XSync(impl_->d, False);
}

void X11TestClient::releaseButton(unsigned button) {
    XTestFakeButtonEvent(impl_->d, button, False, CurrentTime);
    XSync(impl_->d, False);
}

void X11TestClient::clickRapidly(unsigned button, int times) {
    for (int i = 0; i < times; ++i) {
        XTestFakeButtonEvent(impl_->d, button, True, CurrentTime);
        XTestFakeButtonEvent(impl_->d, button, False, CurrentTime);
    }
    // One sync after the loop, since a round trip per click would slow the burst.
    XSync(impl_->d, False);
}

void X11TestClient::moveBy(int dx, int dy) {
    XTestFakeRelativeMotionEvent(impl_->d, dx, dy, CurrentTime);
    XSync(impl_->d, False);
}

void X11TestClient::warpTo(int x, int y) {
    // With the root as destination the coordinates are absolute.
    XWarpPointer(impl_->d, None, impl_->root, 0, 0, 0, 0, x, y);
    XSync(impl_->d, False);
}

X11TestClient::Position X11TestClient::pointer() {
    Window root = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    XQueryPointer(impl_->d, impl_->root, &root, &child, &rootX, &rootY, &x, &y, &mask);
    return Position{rootX, rootY};
}

// Gives 0 when no key carries the symbol.
unsigned X11TestClient::codeOf(Symbol symbol) { return XKeysymToKeycode(impl_->d, symbol); }

std::vector<X11TestClient::Symbol> X11TestClient::symbolsOf(unsigned code) {
    int per = 0;
    KeySym* symbols = XGetKeyboardMapping(impl_->d, static_cast<KeyCode>(code), 1, &per);
    std::vector<Symbol> result;
    for (int i = 0; symbols && i < per; ++i) {
        // Empty columns are skipped, so an index in the result need not be the column in the
        // mapping.
        if (symbols[i] != NoSymbol) result.push_back(symbols[i]);
    }
    if (symbols) XFree(symbols);
    return result;
}

void X11TestClient::setSymbols(unsigned code, const std::vector<Symbol>& symbols) {
    KeySym row[2] = {NoSymbol, NoSymbol};
    if (!symbols.empty()) {
        row[0] = symbols[0];
        // A single symbol fills both columns, so that Shift does not change it; symbols after the
        // second are ignored, and an empty list clears the key.
        row[1] = symbols.size() > 1 ? symbols[1] : symbols[0];
    }
    XChangeKeyboardMapping(impl_->d, static_cast<int>(code), 2, row, 1);
    XSync(impl_->d, False);
}

void X11TestClient::setLayout(const std::vector<std::string>& setxkbmapArguments) {
    std::vector<std::string> arguments{"setxkbmap", "-display", DisplayString(impl_->d)};
    arguments.insert(arguments.end(), setxkbmapArguments.begin(), setxkbmapArguments.end());
    // env looks setxkbmap up in PATH; it changes the layout over a connection of its own.
    const auto result = runChild("/usr/bin/env", arguments, {}, ChildStreams::outputAndErrors);
    EXPECT_EQ(result.exitCode, 0) << "setxkbmap (scripts/setup installs it): " << result.output;
    XSync(impl_->d, False);
}

void X11TestClient::lockGroup(unsigned group) {
    // The lock lasts until the next one and shows in later key events: group 1 adds 0x2000 to
    // their state.
    XkbLockGroup(impl_->d, XkbUseCoreKbd, group);
    XSync(impl_->d, False);
}

unsigned X11TestClient::group() {
    XkbStateRec state{};
    XkbGetState(impl_->d, XkbUseCoreKbd, &state);
    return state.group;
}

bool X11TestClient::anyKeyDown() {
    char keys[32] = {};
    XQueryKeymap(impl_->d, keys);
    // The 32 bytes hold one bit per key code, so a non-zero byte means a key is down.
    for (char k : keys) {
        if (k) return true;
    }
    return false;
}

std::string X11TestClient::name(Symbol symbol) {
    // The text belongs to Xlib and must not be freed.
    const char* text = XKeysymToString(symbol);
    return text ? text : "?";
}

X11TestClient::Symbol X11TestClient::symbol(const std::string& name) { return XStringToKeysym(name.c_str()); }

std::vector<X11TestClient::Event> X11TestClient::events() {
    // False keeps the queued events; True would discard them before read() sees them.
    XSync(impl_->d, False);
    impl_->read();
    return impl_->received;
}

std::vector<X11TestClient::Event> X11TestClient::waitForEvents(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts from the last clearEvents(). After a timeout fewer events come back, so callers must
    // check the size.
    while (events().size() < count && std::chrono::steady_clock::now() < limit) {
        pollfd p{ConnectionNumber(impl_->d), POLLIN, 0};
        ::poll(&p, 1, 50);
    }
    return impl_->received;
}

void X11TestClient::clearEvents() {
    // Drains first, so that events already on their way do not turn up after the clearing.
    events();
    impl_->received.clear();
}

void X11TestClient::sync() { XSync(impl_->d, False); }

// Keys are named by their first symbol, not the typed one, so Shift with a still reads down a.
std::string describe(const X11TestClient::Event& event) {
    using Kind = X11TestClient::Event::Kind;
    switch (event.kind) {
        case Kind::keyPress: return "down " + X11TestClient::name(event.symbol);
        case Kind::keyRelease: return "up " + X11TestClient::name(event.symbol);
        case Kind::buttonPress: return "press " + std::to_string(event.code);
        case Kind::buttonRelease: return "release " + std::to_string(event.code);
    }
    return "?";
}

}  // namespace kestrilo::testing
