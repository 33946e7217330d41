#include "platform/x11/X11Workspace.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "platform/posix/LaunchApplication.h"
#include "platform/runtime/GlobalQueue.h"
#include "platform/runtime/ObserveOn.h"
#include "platform/x11/X11ClientList.h"
#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

namespace {

// What the session tells of one window's application.
std::optional<RunningApplication> applicationOf(Display* d, Window window, const std::string& host) {
    if (window == None) return std::nullopt;
    WindowFacts facts;
    facts.machine = xlib::text(d, window, XA_WM_CLIENT_MACHINE);
    if (auto pid = xlib::firstLong(d, window, xlib::atom(d, "_NET_WM_PID"), XA_CARDINAL))
        facts.pid = static_cast<std::int64_t>(*pid);
    facts.wmClass = xlib::text(d, window, XA_WM_CLASS);
    return platform::applicationOf(facts, host);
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

// Two windows of one process are one application.
bool sameApplication(const RunningApplication& a, const RunningApplication& b) {
    if (a.pid > 0 || b.pid > 0) return a.pid == b.pid;
    return a.localizedName == b.localizedName;
}

}  // namespace

struct X11Workspace::Impl : std::enable_shared_from_this<X11Workspace::Impl> {
    std::string host = xlib::hostName();
    Workspace* opener = nullptr;

    mutable std::mutex queryMutex;
    xlib::DisplayPtr query;

    // Service loop only.
    xlib::DisplayPtr watcher;
    Subscription watch;
    std::optional<RunningApplication> lastFront;
    std::unique_ptr<X11ClientList> clients;

    // Service loop: reads the client list again and tells the observers what
    // started and ended, or (the first reading) no one.
    enum class Tell { nobody, observers };
    void readClients(Tell tell) {
        auto changes = clients->refresh();
        if (tell == Tell::nobody) return;
        for (auto& app : changes.launched)
            observers.notify(Event::didLaunchApplication, Notification{Event::didLaunchApplication, std::move(app)});
        for (auto& app : changes.ended)
            observers.notify(Event::didTerminateApplication, Notification{Event::didTerminateApplication, std::move(app)});
    }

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
        if (appsChanged) readClients(Tell::observers);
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
    impl->clients = X11ClientList::open(display, impl->host);
    if (!impl->query || !impl->watcher || !impl->clients)
        return fail("x11 workspace: cannot open the display " + display);
    Display* d = impl->watcher.get();
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, PropertyChangeMask);
    impl->lastFront = frontOf(d, root, impl->host);
    XSync(d, False);
    // On a connection of its own: read once the server watches for changes,
    // so that none falls between.
    impl->readClients(Impl::Tell::nobody);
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
    std::vector<RunningApplication> apps;
    for (auto& entry : impl_->clients->applications()) apps.push_back(std::move(entry.application));
    return apps;
}

bool X11Workspace::activate(std::int32_t pid) {
    std::optional<Window> window;
    for (const auto& entry : impl_->clients->applications())
        if (entry.application.pid == pid) {
            window = entry.window;
            break;
        }
    if (!window) return false;
    std::lock_guard lock(impl_->queryMutex);
    Display* d = impl_->query.get();
    if (xlib::lost(d)) return false;
    const Window root = DefaultRootWindow(d);
    // The request of a pager (source 2): the window manager obeys it.
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = *window;
    message.xclient.message_type = xlib::atom(d, "_NET_ACTIVE_WINDOW");
    message.xclient.format = 32;
    message.xclient.data.l[0] = 2;
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XFlush(d);
    return true;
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
