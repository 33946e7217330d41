#include "platform/x11/X11WindowServer.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>
#include <mutex>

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

}  // namespace

struct X11WindowServer::Impl {
    mutable std::mutex mutex;
    xlib::DisplayPtr display;
    Window root = None;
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

    bool hasAtom(const std::vector<unsigned long>& atoms, const char* name) const {
        const Atom wanted = xlib::atom(d(), name);
        return std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
    }

    std::optional<WindowInfo> describe(Window window, const std::vector<Monitor>& screens) const {
        if (xlib::lost(d())) return std::nullopt;
        xlib::ErrorTrap trap(d());
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d(), window, &attributes)) return std::nullopt;
        int x = 0, y = 0;
        Window child = None;
        if (!XTranslateCoordinates(d(), window, root, 0, 0, &x, &y, &child)) return std::nullopt;
        if (trap.failed()) return std::nullopt;  // gone meanwhile

        WindowInfo info;
        info.number = static_cast<std::uint32_t>(window);
        Rect bounds{static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
                    static_cast<double>(attributes.height)};
        const auto state = xlib::longs(d(), window, xlib::atom(d(), "_NET_WM_STATE"), XA_ATOM).value_or(
            std::vector<unsigned long>{});
        if (hasAtom(state, "_NET_WM_STATE_FULLSCREEN")) bounds = monitorOf(bounds, screens);
        info.bounds = bounds;
        info.onScreen = attributes.map_state == IsViewable && !hasAtom(state, "_NET_WM_STATE_HIDDEN");

        const auto types = xlib::longs(d(), window, xlib::atom(d(), "_NET_WM_WINDOW_TYPE"), XA_ATOM)
                               .value_or(std::vector<unsigned long>{});
        info.layer = 0;
        if (hasAtom(types, "_NET_WM_WINDOW_TYPE_DOCK")) info.layer = dockLayer;
        if (hasAtom(types, "_NET_WM_WINDOW_TYPE_DESKTOP")) {
            info.desktopElement = true;
            info.layer = INT_MIN + 20;
        }
        const auto machine = xlib::text(d(), window, XA_WM_CLIENT_MACHINE);
        if (!machine || *machine == host) {
            if (auto pid = xlib::firstLong(d(), window, xlib::atom(d(), "_NET_WM_PID"), XA_CARDINAL))
                info.ownerPID = static_cast<std::int64_t>(*pid);
        }
        if (auto windowClass = xlib::windowClass(d(), window)) info.ownerName = windowClass->className;
        return info;
    }
};

std::expected<std::unique_ptr<X11WindowServer>, Error> X11WindowServer::open(const std::string& display) {
    auto impl = std::make_unique<Impl>();
    impl->display = xlib::open(display);
    if (!impl->display)
        return fail("x11 windows: cannot open the display " + display);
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
    Display* d = impl_->d();
    if (xlib::lost(d)) return std::nullopt;
    auto stacking = xlib::longs(d, impl_->root, xlib::atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (!stacking) stacking = xlib::longs(d, impl_->root, xlib::atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
    if (!stacking) {
        // No window manager: the root's children, bottom to top.
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, impl_->root, &rootReturn, &parent, &children, &count)) return std::nullopt;
        stacking.emplace(children, children + count);
        if (children) XFree(children);
    }
    const auto screens = impl_->monitors();
    std::vector<WindowInfo> list;
    bool started = relativeToWindow == nullWindow;
    for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
        if (!started) {
            started = *it == relativeToWindow;
            continue;
        }
        auto info = impl_->describe(static_cast<Window>(*it), screens);
        if (!info) continue;
        if ((options & optionOnScreenOnly) && !info->onScreen) continue;
        if ((options & optionExcludeDesktopElements) && info->desktopElement) continue;
        list.push_back(std::move(*info));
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

}  // namespace kestrilo::platform
