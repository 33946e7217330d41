/*
 * Runs a minimal window manager on its own thread and X connection, for tests to steer and watch.
 * The thread takes minimize commands queued by the test, handles pending X events, then sleeps in
 * a poll on both the connection and an eventfd. After an event it acts on, it writes its state to
 * window properties and wakes waiting tests. One mutex guards the lists that both threads use,
 * while the server's time is asked for on a second connection. Destruction sets the stop flag,
 * wakes the thread and joins it before the connections close.
 */
#include "tests/support/X11TestWindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrilo::testing {

namespace {

// The manager's protocol errors (a window that went between two requests)
// are its own business; every other connection's go where they went before.
Display* managing = nullptr;
// Filled by the constructor when it installs the handler below and put back by the destructor.
// Xlib has one error handler per process, so these two pointers are global too.
XErrorHandler previousHandler = nullptr;
// Xlib ignores the value returned here. Dropping the error matters because Xlib's default handler
// would end the whole test process over a window that has just been destroyed.
int quietForTheManager(Display* display, XErrorEvent* error) {
    if (display == managing) return 0;
    return previousHandler ? previousHandler(display, error) : 0;
}

}  // namespace

// The constructor uses `d` before the thread starts, the thread uses it while it runs, and the
// destructor closes it after the join, so two threads never speak on it at once.
struct X11TestWindowManager::Impl {
    Display* d = nullptr;
    Display* clockDisplay = nullptr;  // the test thread's, for serverTime
    Window clock = None;
    Window root = None;
    bool running = false;
    // An eventfd that ends the thread's poll early; -1 until it is made, which the destructor
    // checks before closing.
    int wake = -1;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Under the mutex.
    bool stop = false;
    // Also the set of managed windows: a window is managed exactly while it is listed here. Iconic
    // windows stay in it, which is how they keep their place.
    std::vector<Window> stacking;  // bottom to top
    // A subset of `stacking`: only managed windows enter, and forget() removes from both.
    std::vector<Window> iconic;
    Window active = None;
    std::vector<Activation> activations;
    // Filled by the test's thread and emptied by run(), so that the unmap request itself is made
    // on the manager's thread.
    std::vector<Window> toMinimize;

    Atom atom(const char* name) const { return XInternAtom(d, name, False); }

    bool managed(Window w) const { return std::ranges::find(stacking, w) != stacking.end(); }
    bool isIconic(Window w) const { return std::ranges::find(iconic, w) != iconic.end(); }
    // Under the mutex.
    Place place(Window w) const {
        Place place{};
        place.managed = managed(w);
        place.iconic = isIconic(w);
        // Searches from the top down past iconic windows: with A, B, C stacked and C iconic, B is
        // the one on top.
        const auto shown = std::ranges::find_if(stacking.rbegin(), stacking.rend(), [&](Window s) { return !isIconic(s); });
        place.top = place.managed && !place.iconic && shown != stacking.rend() && *shown == w;
        place.active = place.managed && active == w;
        return place;
    }

    // Under the mutex: the root's lists and active window, and each
    // window's WM_STATE, as they are now.
    void publish() {
        // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the ids
        // must not be packed as 32-bit integers.
        std::vector<long> ids(stacking.begin(), stacking.end());
        for (const char* list : {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"})
            XChangeProperty(d, root, atom(list), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
        const long current = static_cast<long>(active);
        XChangeProperty(d, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&current), 1);
        // A window may be destroyed before its property is written; the error that brings is
        // dropped by quietForTheManager.
        for (Window w : stacking) {
            const long state[2] = {isIconic(w) ? IconicState : NormalState, None};
            XChangeProperty(d, w, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(state), 2);
        }
        // Waits until the server has carried out the requests, so that a test woken by the next
        // line finds the properties already changed. False keeps the queued events.
        XSync(d, False);
        changed.notify_all();
    }

    void raise(Window w) {
        // Erasing first keeps each window listed once; for a new window it finds nothing, and the
        // push is what makes it managed.
        std::erase(stacking, w);
        stacking.push_back(w);
        XRaiseWindow(d, w);
    }

    // The window must be mapped by now, as the server refuses the focus to one that is not
    // viewable.
    void activate(Window w) {
        active = w;
        XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    }

    void minimize(Window w) {
        // Makes a repeated minimize, or one for a window already gone, do nothing.
        if (!managed(w) || isIconic(w)) return;
        // Marked before the unmap, so that the UnmapNotify it causes is not taken for a withdrawal
        // by the client. No other window becomes active in its place.
        iconic.push_back(w);
        if (active == w) active = None;
        XUnmapWindow(d, w);
    }

    void forget(Window w) {
        std::erase(stacking, w);
        std::erase(iconic, w);
        if (active == w) active = None;
    }

    void handle(XEvent& e) {
        std::lock_guard lock(mutex);
        switch (e.type) {
            case MapRequest: {
                const Window w = e.xmaprequest.window;
                // A window back from iconic is neither raised nor activated. One that is managed
                // and not iconic matches neither branch.
                if (isIconic(w)) {
                    std::erase(iconic, w);
                    XMapWindow(d, w);
                } else if (!managed(w)) {
                    XMapWindow(d, w);
                    raise(w);
                    activate(w);
                }
                break;
            }
            case ConfigureRequest: {
                XWindowChanges changes{};
                changes.x = e.xconfigurerequest.x;
                changes.y = e.xconfigurerequest.y;
                changes.width = e.xconfigurerequest.width;
                changes.height = e.xconfigurerequest.height;
                changes.border_width = e.xconfigurerequest.border_width;
                // The mask leaves out the sibling and stack mode bits, so a client cannot restack
                // itself behind the back of `stacking`.
                XConfigureWindow(d, e.xconfigurerequest.window,
                                 e.xconfigurerequest.value_mask & (CWX | CWY | CWWidth | CWHeight | CWBorderWidth),
                                 &changes);
                break;
            }
            case ClientMessage: {
                const Window w = e.xclient.window;
                if (e.xclient.message_type == atom("WM_CHANGE_STATE") && e.xclient.data.l[0] == IconicState) {
                    minimize(w);
                } else if (e.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) {
                    // Recorded before the check below, so tests also see requests for iconic or
                    // unmanaged windows, which have no effect.
                    activations.push_back({w, e.xclient.data.l[0], static_cast<unsigned long>(e.xclient.data.l[1])});
                    if (managed(w) && !isIconic(w)) {
                        raise(w);
                        activate(w);
                    }
                }
                break;
            }
            case UnmapNotify:
                // The client withdrew its window (not the manager's own unmap).
                if (e.xunmap.event == root && !isIconic(e.xunmap.window)) forget(e.xunmap.window);
                break;
            case DestroyNotify:
                // An iconic window is already unmapped, so this is the only notice that it has
                // gone. For a mapped one, UnmapNotify came first and there is nothing left to
                // remove.
                forget(e.xdestroywindow.window);
                break;
            default:
                // Other events change none of the lists, so nothing is published.
                return;
        }
        publish();
    }

    void run() {
        while (true) {
            std::vector<Window> minimizing;
            {
                std::lock_guard lock(mutex);
                if (stop) return;
                // Takes the whole queue and leaves it empty under the same lock as the changes, so
                // no test sees a half-done batch.
                minimizing = std::exchange(toMinimize, {});
                for (Window w : minimizing) minimize(w);
                if (!minimizing.empty()) publish();
            }
            // XSync in publish() may have read events into Xlib's own queue, where poll on the
            // socket would not see them. They must be handled before sleeping.
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                handle(e);
            }
            // A write to `wake` made before the poll starts leaves it readable, so a stop or
            // minimize in that gap is still noticed at once.
            pollfd waits[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
            ::poll(waits, 2, 1000);
            if (waits[1].revents & POLLIN) {
                eventfd_t count = 0;
                // Reading resets the counter, so several writes end in one wake-up and the next
                // poll can sleep again.
                eventfd_read(wake, &count);
            }
        }
    }
};

// When a connection cannot be opened, it returns early: running() stays false and no thread
// starts.
X11TestWindowManager::X11TestWindowManager(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->d = XOpenDisplay(display.c_str());
    impl_->clockDisplay = XOpenDisplay(display.c_str());
    if (!impl_->d || !impl_->clockDisplay) return;
    managing = impl_->d;
    previousHandler = XSetErrorHandler(quietForTheManager);
    impl_->root = DefaultRootWindow(impl_->d);
    // Another manager already there makes this a BadAccess, which the
    // attributes read afterwards show.
    XSelectInput(impl_->d, impl_->root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(impl_->d, False);
    XWindowAttributes attributes{};
    XGetWindowAttributes(impl_->d, impl_->root, &attributes);
    // `your_event_mask` holds what this connection itself selected, so the redirect bit is there
    // only if the server granted it.
    impl_->running = (attributes.your_event_mask & SubstructureRedirectMask) != 0;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->publish();
    }
    // A window that is never mapped, made only so that serverTime() can receive property events on
    // it.
    XSetWindowAttributes clock{};
    clock.event_mask = PropertyChangeMask;
    impl_->clock = XCreateWindow(impl_->clockDisplay, DefaultRootWindow(impl_->clockDisplay), -1, -1, 1, 1, 0, 0,
                                 InputOnly, CopyFromParent, CWEventMask, &clock);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC);
    // The thread holds a plain pointer, valid because the destructor joins it before `impl_` is
    // freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

X11TestWindowManager::~X11TestWindowManager() {
    if (impl_->thread.joinable()) {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stop = true;
        }
        eventfd_write(impl_->wake, 1);
        impl_->thread.join();
    }
    if (impl_->wake >= 0) ::close(impl_->wake);
    if (impl_->clockDisplay) XCloseDisplay(impl_->clockDisplay);
    if (impl_->d) {
        // Closed while the quiet handler is still in place, so that late errors of the last
        // requests are dropped too.
        XCloseDisplay(impl_->d);
        // Put back unless another handler has taken the place since (Xlib's
        // first connection of the program's X11 backend sets its own).
        if (XErrorHandler current = XSetErrorHandler(previousHandler); current != quietForTheManager)
            XSetErrorHandler(current);
        managing = nullptr;
    }
}

bool X11TestWindowManager::running() const { return impl_->running; }

X11TestWindowManager::Place X11TestWindowManager::placeOf(WindowId window) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->place(window);
}

bool X11TestWindowManager::awaitPlace(WindowId window, Place wanted) const {
    std::unique_lock lock(impl_->mutex);
    // The place is checked before the first wait, so a window already there answers at once; after
    // that, each publish() has it checked again.
    return impl_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->place(window) == wanted; });
}

void X11TestWindowManager::minimize(WindowId window) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->toMinimize.push_back(window);
    }
    // Returns without waiting for the unmap; a test follows with awaitPlace() to see it done.
    eventfd_write(impl_->wake, 1);
}

std::vector<X11TestWindowManager::Activation> X11TestWindowManager::activations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->activations;
}

unsigned long X11TestWindowManager::serverTime() {
    Display* d = impl_->clockDisplay;
    static const unsigned char nothing = 0;
    // Appending zero bytes leaves the property's content alone, yet the server still sends a
    // PropertyNotify stamped with its time.
    XChangeProperty(d, impl_->clock, XInternAtom(d, "_TEST_TIME_STAMP", False), XA_STRING, 8, PropModeAppend,
                    &nothing, 0);
    XEvent event{};
    // Sends the buffered request and blocks until the event for this window arrives.
    XWindowEvent(d, impl_->clock, PropertyChangeMask, &event);
    return event.xproperty.time;
}

// X11TestWindowManager::front, for example, reads "normal, on top, active".
std::string describe(const X11TestWindowManager::Place& place) {
    if (!place.managed) return "not managed";
    std::string text = place.iconic ? "iconic" : "normal";
    if (place.top) text += ", on top";
    if (place.active) text += ", active";
    return text;
}

}  // namespace kestrilo::testing
