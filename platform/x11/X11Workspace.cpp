#include "platform/x11/X11Workspace.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/posix/LaunchApplication.h"
#include "platform/runtime/GlobalQueue.h"
#include "platform/runtime/ObserveOn.h"
#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

namespace {

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

// What the session tells of one window's application.
std::optional<RunningApplication> applicationOf(Display* d, Window window, const std::string& host) {
    if (window == None) return std::nullopt;
    RunningApplication app;
    const auto machine = xlib::text(d, window, XA_WM_CLIENT_MACHINE);
    if (!machine || *machine == host) {
        if (auto pid = xlib::firstLong(d, window, xlib::atom(d, "_NET_WM_PID"), XA_CARDINAL))
            app.pid = static_cast<std::int32_t>(*pid);
    }
    if (app.pid > 0) {
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(app.pid) + "/exe", error);
        if (!error) app.executablePath = exe.string();
    }
    if (auto windowClass = xlib::windowClass(d, window)) {
        const std::string& name = windowClass->className.empty() ? windowClass->instance : windowClass->className;
        if (!name.empty()) {
            app.localizedName = name;
            app.bundleIdentifier = name;
        }
    }
    if (app.pid == 0 && !app.localizedName) return std::nullopt;
    return app;
}

std::optional<Window> activeWindow(Display* d, Window root) {
    const auto active = xlib::firstLong(d, root, xlib::atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!active || *active == None) return std::nullopt;
    return static_cast<Window>(*active);
}

// The application of the active window; a window that tells neither its
// process nor its class is still an application in front.
std::optional<RunningApplication> frontOf(Display* d, Window root, const std::string& host) {
    const auto active = activeWindow(d, root);
    if (!active) return std::nullopt;
    return applicationOf(d, *active, host).value_or(RunningApplication{});
}

// One entry per process, in the order of the client list.
std::vector<RunningApplication> applicationsOf(Display* d, Window root, const std::string& host) {
    std::vector<RunningApplication> apps;
    const auto clients = xlib::longs(d, root, xlib::atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
    if (!clients) return apps;
    for (unsigned long window : *clients) {
        auto app = applicationOf(d, static_cast<Window>(window), host);
        if (!app || app->pid <= 0) continue;
        if (std::none_of(apps.begin(), apps.end(), [&](const RunningApplication& a) { return a.pid == app->pid; }))
            apps.push_back(std::move(*app));
    }
    return apps;
}

// Two windows of one process are one application.
bool sameApplication(const RunningApplication& a, const RunningApplication& b) {
    if (a.pid > 0 || b.pid > 0) return a.pid == b.pid;
    return a.localizedName == b.localizedName;
}

}  // namespace

struct X11Workspace::Impl : std::enable_shared_from_this<X11Workspace::Impl> {
    std::string host = hostName();
    Workspace* opener = nullptr;

    mutable std::mutex queryMutex;
    xlib::DisplayPtr query;

    // Service loop only.
    xlib::DisplayPtr watcher;
    Subscription watch;
    std::optional<RunningApplication> lastFront;
    std::vector<RunningApplication> lastApps;

    ObserverList<Event, Notification> observers;

    void drain() {
        // Reading the properties may queue further events inside Xlib, which
        // the descriptor then no longer shows: go on until none is left.
        while (!xlib::lost(watcher.get()) && XPending(watcher.get()) > 0) drainOnce();
    }

    void drainOnce() {
        Display* d = watcher.get();
        const Atom active = xlib::atom(d, "_NET_ACTIVE_WINDOW");
        const Atom clients = xlib::atom(d, "_NET_CLIENT_LIST");
        bool frontChanged = false, appsChanged = false;
        while (!xlib::lost(d) && XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != PropertyNotify) continue;
            frontChanged = frontChanged || event.xproperty.atom == active;
            appsChanged = appsChanged || event.xproperty.atom == clients;
        }
        const Window root = DefaultRootWindow(d);
        if (appsChanged) {
            auto apps = applicationsOf(d, root, host);
            for (const auto& app : apps) {
                if (std::none_of(lastApps.begin(), lastApps.end(),
                                 [&](const RunningApplication& a) { return a.pid == app.pid; }))
                    observers.notify(Event::didLaunchApplication, Notification{Event::didLaunchApplication, app});
            }
            for (const auto& app : lastApps) {
                if (std::none_of(apps.begin(), apps.end(), [&](const RunningApplication& a) { return a.pid == app.pid; }))
                    observers.notify(Event::didTerminateApplication, Notification{Event::didTerminateApplication, app});
            }
            lastApps = std::move(apps);
        }
        if (frontChanged) {
            auto front = frontOf(d, root, host);
            if (front && !(lastFront && sameApplication(*front, *lastFront)))
                observers.notify(Event::didActivateApplication, Notification{Event::didActivateApplication, front});
            lastFront = std::move(front);
        }
    }
};

std::expected<std::unique_ptr<X11Workspace>, Error> X11Workspace::open(const std::string& display,
                                                                      std::shared_ptr<RunLoop> service,
                                                                      Workspace& opener) {
    auto impl = std::make_shared<Impl>();
    impl->opener = &opener;
    impl->query = xlib::open(display);
    impl->watcher = xlib::open(display);
    if (!impl->query || !impl->watcher)
        return std::unexpected(Error::withMessage("x11 workspace: cannot open the display " + display));
    Display* d = impl->watcher.get();
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, PropertyChangeMask);
    impl->lastFront = frontOf(d, root, impl->host);
    impl->lastApps = applicationsOf(d, root, impl->host);
    XSync(d, False);
    std::weak_ptr<Impl> weak = impl;
    impl->watch = service->watch(ConnectionNumber(d), POLLIN, [weak](short revents) {
        auto self = weak.lock();
        if (!self) return;
        if (revents & (POLLHUP | POLLERR)) {
            self->watch.cancel();
            return;
        }
        self->drain();
    });
    // Events read while the watch was being set up.
    service->perform([weak] {
        if (auto self = weak.lock()) self->drain();
    });
    return std::unique_ptr<X11Workspace>(new X11Workspace(std::move(impl)));
}

X11Workspace::X11Workspace(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Workspace::~X11Workspace() { impl_->watch.cancel(); }

std::optional<RunningApplication> X11Workspace::frontmostApplication() const {
    std::lock_guard lock(impl_->queryMutex);
    Display* d = impl_->query.get();
    return frontOf(d, DefaultRootWindow(d), impl_->host);
}

std::optional<std::uint32_t> X11Workspace::frontmostWindow() const {
    std::lock_guard lock(impl_->queryMutex);
    Display* d = impl_->query.get();
    if (xlib::lost(d)) return std::nullopt;
    const auto active = activeWindow(d, DefaultRootWindow(d));
    if (!active) return std::nullopt;
    return static_cast<std::uint32_t>(*active);
}

std::vector<RunningApplication> X11Workspace::runningApplications() const {
    std::lock_guard lock(impl_->queryMutex);
    Display* d = impl_->query.get();
    return applicationsOf(d, DefaultRootWindow(d), impl_->host);
}

bool X11Workspace::activate(std::int32_t pid) {
    std::lock_guard lock(impl_->queryMutex);
    Display* d = impl_->query.get();
    if (xlib::lost(d)) return false;
    const Window root = DefaultRootWindow(d);
    const auto clients = xlib::longs(d, root, xlib::atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
    if (!clients) return false;
    for (unsigned long window : *clients) {
        auto app = applicationOf(d, static_cast<Window>(window), impl_->host);
        if (!app || app->pid != pid) continue;
        // The request of a pager (source 2): the window manager obeys it.
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = static_cast<Window>(window);
        message.xclient.message_type = xlib::atom(d, "_NET_ACTIVE_WINDOW");
        message.xclient.format = 32;
        message.xclient.data.l[0] = 2;
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
        XFlush(d);
        return true;
    }
    return false;
}

Subscription X11Workspace::observe(Event event, std::shared_ptr<RunLoop> deliverOn,
                                   std::function<void(const Notification&)> handler) {
    if (event == Event::didWake) return impl_->opener->observe(event, std::move(deliverOn), std::move(handler));
    return observeOn(impl_->observers, event, std::move(deliverOn), std::move(handler));
}

bool X11Workspace::openURL(const std::string& address) { return impl_->opener->openURL(address); }

bool X11Workspace::openFile(const std::string& path) { return impl_->opener->openFile(path); }

void X11Workspace::openApplication(const std::string& path, OpenConfiguration configuration,
                                   OpenCompletion completion) {
    // Started off the caller's queue, as a desktop's launcher would: GIO may
    // look through PATH and the entry's folders first.
    GlobalQueue::get(QualityOfService::userInitiated)
        ->perform([path, arguments = std::move(configuration.arguments), completion = std::move(completion)]() mutable {
            auto launched = launchApplication(path, arguments);
            if (completion) completion(launched ? std::nullopt : std::optional<Error>(launched.error()));
        });
}

std::optional<Image> X11Workspace::iconForFile(const std::string& path) { return impl_->opener->iconForFile(path); }

}  // namespace kestrilo::platform
