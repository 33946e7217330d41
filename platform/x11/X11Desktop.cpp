/*
 * Assembles the desktop of one X server from parts that share one run loop on a service thread.
 * Opening starts that thread first, then the parts, and gives up at the first required one that
 * fails. One more connection, left idle, is watched on the same loop to notice the server going
 * away and pass that to ended_. Teardown drops the parts while the loop still runs, then stops it.
 */
#include "platform/x11/X11Desktop.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/runtime/Thread.h"

namespace kestrilo::platform {

struct X11Desktop::EndWatch {
    xcb_connection_t* connection = nullptr;
    Subscription watch;
    // The watch goes first, since disconnecting closes the descriptor it polls.
    ~EndWatch() {
        watch.cancel();
        if (connection) xcb_disconnect(connection);
    }
};

std::expected<std::unique_ptr<X11Desktop>, Error> X11Desktop::open(Options options) {
    if (!options.opener || !options.menuBar)
        return fail("x11 desktop: no desktop for opening things and the menu bar");
    auto clock = options.clock ? options.clock : systemClock();
    std::unique_ptr<X11Desktop> desktop(new X11Desktop());
    desktop->display_ = options.display;
    desktop->menuBar_ = options.menuBar;
    desktop->service_ = RunLoop::create(std::string(serviceThreadName), clock);
    // From here on a failed step returns early and destroys the half-built desktop, whose
    // destructor stops this loop and joins the thread.
    desktop->serviceThread_ = Thread::start(std::string(serviceThreadName), QualityOfService::userInitiated,
                                            [loop = desktop->service_] { loop->run(); });
    desktop->input_ = KESTRILO_TRY(X11Input::open(options.display, desktop->service_, clock));
    desktop->windows_ = KESTRILO_TRY(X11WindowServer::open(options.display, desktop->service_));
    desktop->workspace_ = KESTRILO_TRY(X11Workspace::open(options.display, desktop->service_, *options.opener));
    if (auto tray = X11SystemTray::open(options.display, desktop->service_, RunLoop::main())) desktop->tray_ = std::move(*tray);
    desktop->endWatch_ = std::make_unique<EndWatch>();
    auto& end = *desktop->endWatch_;
    // xcb_connect returns an object even on failure; EndWatch already holds it then and frees it.
    end.connection = xcb_connect(options.display.c_str(), nullptr);
    if (xcb_connection_has_error(end.connection)) return fail("x11 desktop: cannot open the display " + options.display);
    end.watch = desktop->service_->watch(xcb_get_file_descriptor(end.connection), POLLIN,
                                         [watching = &end, ended = &desktop->ended_](short) {
                                             // Nothing was asked, so what comes is an event nobody
                                             // selected or the end of the connection.
                                             while (xcb_generic_event_t* event = xcb_poll_for_event(watching->connection))
                                                 std::free(event);
                                             // A null event means either an empty queue or a dead
                                             // connection; only this check tells them apart.
                                             if (!xcb_connection_has_error(watching->connection)) return;
                                             // The descriptor of a dead connection stays readable
                                             // and would wake the loop again and again.
                                             watching->watch.cancel();
                                             ended->end();
                                         });
    return desktop;
}

X11Desktop::~X11Desktop() {
    tray_.reset();
    workspace_.reset();
    input_.reset();
    windows_.reset();
    if (service_) service_->stop();
    if (serviceThread_.joinable()) serviceThread_.join();
    // Its handler runs on the service thread, which has ended now.
    endWatch_.reset();
}

}  // namespace kestrilo::platform
