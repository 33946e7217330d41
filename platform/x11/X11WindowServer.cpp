#include "platform/x11/X11WindowServer.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <mutex>
#include <span>

#include "platform/runtime/RunLoop.h"
#include "platform/x11/X11WindowList.h"
#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

namespace {

struct Monitor {
    WindowServer::DisplayID id;
    Rect bounds;
};

double overlap(const Rect& a, const Rect& b) {
    const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}


// The window list as the service loop goes through it: a pass reads the
// stacking list and describes a batch of its windows per turn, so that the
// loop serves its other work between batches; a finished pass is what the
// callers take.
class Pass : public std::enable_shared_from_this<Pass> {
public:
    Pass(std::unique_ptr<X11WindowList> list, std::shared_ptr<RunLoop> loop)
        : list_(std::move(list)), loop_(std::move(loop)) {}

    // Any thread: begins a pass unless one is under way.
    void start() {
        {
            std::lock_guard lock(mutex_);
            if (running_) return;
            running_ = true;
        }
        if (!loop_->perform([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->begin();
            }))
            finish(false);
    }

    // Any thread: the windows of the last finished pass, bottom to top.
    std::vector<ListedWindow> latest() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    // The windows described in one turn of the service loop.
    static constexpr std::size_t perTurn = 256;

    void begin() {
        windows_ = list_->windows().value_or(std::vector<X11WindowList::WindowId>{});
        next_ = 0;
        collected_.clear();
        step();
    }

    void step() {
        const std::size_t count = std::min(perTurn, windows_.size() - next_);
        auto described = list_->describe(std::span(windows_).subspan(next_, count));
        std::ranges::move(described, std::back_inserter(collected_));
        next_ += count;
        const bool complete = next_ >= windows_.size();
        if (!complete && loop_->perform([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->step();
            }))
            return;
        finish(complete);
    }

    // A pass cut short (the loop ended) leaves the last finished one.
    void finish(bool complete) {
        std::lock_guard lock(mutex_);
        if (complete) finished_ = std::move(collected_);
        collected_.clear();
        running_ = false;
    }

    const std::unique_ptr<X11WindowList> list_;
    const std::shared_ptr<RunLoop> loop_;
    // Service loop only.
    std::vector<X11WindowList::WindowId> windows_;
    std::size_t next_ = 0;
    std::vector<ListedWindow> collected_;
    // Any thread.
    mutable std::mutex mutex_;
    bool running_ = false;
    std::vector<ListedWindow> finished_;
};

}  // namespace

struct X11WindowServer::Impl {
    // The longest list described on the caller's thread: a few requests per
    // window, all sent before the first answer, answer within a turn.
    static constexpr std::size_t describedAtOnce = 256;

    mutable std::mutex mutex;
    xlib::DisplayPtr display;
    Window root = None;
    Window clock = None;  // serverTime's
    bool randr = false;
    std::string host = xlib::hostName();

    Display* d() const { return display.get(); }

    std::vector<Monitor> monitors() const {
        std::vector<Monitor> list;
        if (xlib::lost(d())) return list;
        if (randr) {
            int count = 0;
            if (XRRMonitorInfo* info = XRRGetMonitors(d(), root, True, &count)) {
                for (int i = 0; i < count; ++i) {
                    list.push_back(Monitor{static_cast<DisplayID>(info[i].name),
                                           Rect{static_cast<double>(info[i].x), static_cast<double>(info[i].y),
                                                static_cast<double>(info[i].width),
                                                static_cast<double>(info[i].height)}});
                }
                XRRFreeMonitors(info);
            }
        }
        if (list.empty()) {
            const int screen = DefaultScreen(d());
            list.push_back(Monitor{1, Rect{0, 0, static_cast<double>(DisplayWidth(d(), screen)),
                                           static_cast<double>(DisplayHeight(d(), screen))}});
        }
        return list;
    }

    // The monitor a full-screen window covers: the smallest one holding its
    // middle (a monitor inside another is the more precise answer), else the
    // one it overlaps most, else the first.
    static Rect monitorOf(const Rect& window, const std::vector<Monitor>& screens) {
        const Point middle{window.x + window.width / 2, window.y + window.height / 2};
        const Monitor* best = nullptr;
        for (const auto& m : screens) {
            if (!m.bounds.contains(middle)) continue;
            if (!best || m.bounds.width * m.bounds.height < best->bounds.width * best->bounds.height) best = &m;
        }
        if (best) return best->bounds;
        if (screens.empty()) return window;
        best = &screens.front();
        double most = 0;
        for (const auto& m : screens) {
            if (double o = overlap(window, m.bounds); o > most) {
                most = o;
                best = &m;
            }
        }
        return best->bounds;
    }

    // A client message to the root about `window`, as EWMH has the window
    // manager's requests sent.
    void sendToManager(Window window, Atom type, std::initializer_list<long> data) const {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = window;
        message.xclient.message_type = type;
        message.xclient.format = 32;
        int at = 0;
        for (long value : data) message.xclient.data.l[at++] = value;
        XSendEvent(d(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    }

    // Under `mutex`: the server's time now, as the PropertyNotify of an
    // empty change to a window of our own (never mapped) carries it;
    // CurrentTime when none came back.
    Time serverTime() {
        if (clock == None) {
            XSetWindowAttributes attributes{};
            attributes.event_mask = PropertyChangeMask;
            clock = XCreateWindow(d(), root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attributes);
        }
        static const unsigned char nothing = 0;
        XChangeProperty(d(), clock, xlib::atom(d(), "_KESTRILO_TIME_STAMP"), XA_STRING, 8, PropModeAppend, &nothing, 0);
        // The event comes before the answer that XSync waits for.
        XSync(d(), False);
        Time time = CurrentTime;
        XEvent event{};
        while (XCheckTypedWindowEvent(d(), clock, PropertyNotify, &event)) time = event.xproperty.time;
        return time;
    }

    bool hasAtom(const std::vector<unsigned long>& atoms, const char* name) const {
        const Atom wanted = xlib::atom(d(), name);
        return std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
    }

    // What a listed window is in the window list, with the monitors as they are now.
    static WindowInfo infoOf(const ListedWindow& w, const std::vector<Monitor>& screens) {
        WindowInfo info;
        info.number = w.window;
        info.bounds = w.fullscreen ? monitorOf(w.bounds, screens) : w.bounds;
        info.onScreen = w.onScreen;
        info.layer = 0;
        if (w.dock) info.layer = dockLayer;
        if (w.desktop) {
            info.desktopElement = true;
            info.layer = INT_MIN + 20;
        }
        info.ownerPID = w.pid;
        info.ownerName = w.className;
        return info;
    }

    // Caller's thread, under `mutex`: the windows below `relativeTo` (all
    // of them for nullWindow), bottom to top, read and described now; or,
    // when the list is too long for that, as the service loop last finished
    // it (and a new pass is begun).
    std::optional<std::vector<ListedWindow>> listed(std::uint32_t relativeTo) {
        auto windows = here->windows();
        if (!windows) return std::nullopt;
        if (windows->size() <= describedAtOnce || !pass) {
            windows->resize(below(*windows, relativeTo, [](X11WindowList::WindowId w) { return w; }));
            return here->describe(*windows);
        }
        auto latest = pass->latest();
        pass->start();
        latest.resize(below(latest, relativeTo, [](const ListedWindow& w) { return w.window; }));
        return latest;
    }

    // How many of `list` (bottom to top) lie below the topmost `window`:
    // all for nullWindow, none when it is not there.
    template <class List, class Id>
    static std::size_t below(const List& list, std::uint32_t window, Id id) {
        if (window == nullWindow) return list.size();
        for (std::size_t i = list.size(); i-- > 0;)
            if (id(list[i]) == window) return i;
        return 0;
    }

    std::unique_ptr<X11WindowList> here;
    std::shared_ptr<Pass> pass;
};

std::expected<std::unique_ptr<X11WindowServer>, Error> X11WindowServer::open(const std::string& display,
                                                                            std::shared_ptr<RunLoop> service) {
    auto impl = std::make_unique<Impl>();
    impl->display = xlib::open(display);
    impl->here = X11WindowList::open(display, impl->host);
    if (!impl->display || !impl->here)
        return fail("x11 windows: cannot open the display " + display);
    if (service) {
        auto there = X11WindowList::open(display, impl->host);
        if (!there) return fail("x11 windows: cannot open the display " + display);
        impl->pass = std::make_shared<Pass>(std::move(there), std::move(service));
    }
    impl->root = DefaultRootWindow(impl->d());
    int event = 0, error = 0, major = 0, minor = 0;
    impl->randr = XRRQueryExtension(impl->d(), &event, &error) && XRRQueryVersion(impl->d(), &major, &minor) &&
                  (major > 1 || (major == 1 && minor >= 5));
    return std::unique_ptr<X11WindowServer>(new X11WindowServer(std::move(impl)));
}

X11WindowServer::X11WindowServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11WindowServer::~X11WindowServer() = default;

std::optional<std::vector<WindowInfo>> X11WindowServer::windowList(std::uint32_t options,
                                                                   std::uint32_t relativeToWindow) const {
    std::lock_guard lock(impl_->mutex);
    if (xlib::lost(impl_->d())) return std::nullopt;
    auto listed = impl_->listed(relativeToWindow);
    if (!listed) return std::nullopt;
    const auto screens = impl_->monitors();
    std::vector<WindowInfo> list;
    for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
        auto info = Impl::infoOf(*it, screens);
        if ((options & optionOnScreenOnly) && !info.onScreen) continue;
        if ((options & optionExcludeDesktopElements) && info.desktopElement) continue;
        list.push_back(std::move(info));
    }
    return list;
}

std::vector<WindowServer::DisplayID> X11WindowServer::activeDisplays() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<DisplayID> ids;
    for (const auto& m : impl_->monitors()) ids.push_back(m.id);
    return ids;
}

Rect X11WindowServer::displayVisibleBounds(DisplayID display) const {
    const Rect monitor = displayBounds(display);
    std::lock_guard lock(impl_->mutex);
    Display* d = impl_->d();
    const auto areas = xlib::longs(d, impl_->root, xlib::atom(d, "_NET_WORKAREA"), XA_CARDINAL);
    if (!areas || areas->size() < 4) return monitor;
    const auto desktop = xlib::firstLong(d, impl_->root, xlib::atom(d, "_NET_CURRENT_DESKTOP"), XA_CARDINAL).value_or(0);
    const std::size_t at = desktop * 4 + 4 <= areas->size() ? desktop * 4 : 0;
    const Rect area{static_cast<double>((*areas)[at]), static_cast<double>((*areas)[at + 1]),
                    static_cast<double>((*areas)[at + 2]), static_cast<double>((*areas)[at + 3])};
    const double left = std::max(monitor.x, area.x), top = std::max(monitor.y, area.y);
    const double right = std::min(monitor.x + monitor.width, area.x + area.width);
    const double bottom = std::min(monitor.y + monitor.height, area.y + area.height);
    // A work area that misses the monitor says nothing about it.
    if (right <= left || bottom <= top) return monitor;
    return Rect{left, top, right - left, bottom - top};
}

Rect X11WindowServer::displayBounds(DisplayID display) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& m : impl_->monitors()) {
        if (m.id == display) return m.bounds;
    }
    return Rect{};
}

std::optional<std::uint32_t> X11WindowServer::windowTitled(const std::string& title) const {
    std::lock_guard lock(impl_->mutex);
    if (xlib::lost(impl_->d())) return std::nullopt;
    // The list as the window list describes it, so that a client list of
    // tens of thousands of ids costs the caller no more than it costs
    // windowList (its search is asked again until a pass has finished).
    const auto windows = impl_->listed(nullWindow);
    if (!windows) return std::nullopt;
    // Front first: of two windows with the title, the one the user sees.
    for (auto it = windows->rbegin(); it != windows->rend(); ++it)
        if (it->title == title) return it->window;
    return std::nullopt;
}

std::optional<bool> X11WindowServer::windowZoomed(std::uint32_t window) const {
    std::lock_guard lock(impl_->mutex);
    Display* d = impl_->d();
    if (xlib::lost(d)) return std::nullopt;
    xlib::ErrorTrap trap(d);
    const auto state = xlib::longs(d, window, xlib::atom(d, "_NET_WM_STATE"), XA_ATOM);
    if (trap.failed()) return std::nullopt;
    if (!state) return false;
    return impl_->hasAtom(*state, "_NET_WM_STATE_MAXIMIZED_VERT") && impl_->hasAtom(*state, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

bool X11WindowServer::setWindowClass(std::uint32_t window, const std::string& instance, const std::string& className) {
    std::lock_guard lock(impl_->mutex);
    Display* d = impl_->d();
    if (xlib::lost(d)) return false;
    std::string value = instance;
    value.push_back('\0');
    value += className;
    value.push_back('\0');
    xlib::ErrorTrap trap(d);
    XChangeProperty(d, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    return !trap.failed();
}

bool X11WindowServer::supportsRequest(WindowRequest request) const {
    if (request != WindowRequest::minimize && request != WindowRequest::toggleZoom) return true;
    std::lock_guard lock(impl_->mutex);
    Display* d = impl_->d();
    if (xlib::lost(d)) return false;
    xlib::ErrorTrap trap(d);
    const auto supported = xlib::longs(d, impl_->root, xlib::atom(d, "_NET_SUPPORTED"), XA_ATOM);
    if (trap.failed() || !supported) return false;
    if (request == WindowRequest::minimize) return impl_->hasAtom(*supported, "_NET_WM_STATE_HIDDEN");
    return impl_->hasAtom(*supported, "_NET_WM_STATE_MAXIMIZED_VERT") &&
           impl_->hasAtom(*supported, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

bool X11WindowServer::requestWindow(std::uint32_t window, WindowRequest request) {
    std::lock_guard lock(impl_->mutex);
    Display* d = impl_->d();
    if (xlib::lost(d)) return false;
    xlib::ErrorTrap trap(d);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window, &attributes) || trap.failed()) return false;
    // Source 2: a request on the user's behalf, which window managers obey.
    constexpr long fromUser = 2;
    switch (request) {
    case WindowRequest::minimize:
        impl_->sendToManager(window, xlib::atom(d, "WM_CHANGE_STATE"), {IconicState});
        break;
    case WindowRequest::toggleZoom: {
        constexpr long toggle = 2;
        impl_->sendToManager(window, xlib::atom(d, "_NET_WM_STATE"),
                             {toggle, static_cast<long>(xlib::atom(d, "_NET_WM_STATE_MAXIMIZED_VERT")),
                              static_cast<long>(xlib::atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ")), fromUser});
        break;
    }
    case WindowRequest::close:
        impl_->sendToManager(window, xlib::atom(d, "_NET_CLOSE_WINDOW"), {CurrentTime, fromUser});
        break;
    case WindowRequest::bringForward: {
        const Atom state = xlib::atom(d, "WM_STATE");
        if (xlib::firstLong(d, window, state, state) == static_cast<unsigned long>(IconicState)) XMapWindow(d, window);
        impl_->sendToManager(window, xlib::atom(d, "_NET_ACTIVE_WINDOW"),
                             {fromUser, static_cast<long>(impl_->serverTime()), None});
        break;
    }
    }
    XFlush(d);
    return !trap.failed();
}

}  // namespace kestrilo::platform
