#include "platform/x11/X11Desktop.h"

#include "platform/runtime/Thread.h"

namespace kestrilo::platform {

std::expected<std::unique_ptr<X11Desktop>, Error> X11Desktop::open(Options options) {
    if (!options.opener || !options.menuBar)
        return fail("x11 desktop: no desktop for opening things and the menu bar");
    auto clock = options.clock ? options.clock : systemClock();
    std::unique_ptr<X11Desktop> desktop(new X11Desktop());
    desktop->display_ = options.display;
    desktop->menuBar_ = options.menuBar;
    desktop->service_ = RunLoop::create(std::string(serviceThreadName), clock);
    desktop->serviceThread_ = Thread::start(std::string(serviceThreadName), QualityOfService::userInitiated,
                                            [loop = desktop->service_] { loop->run(); });
    desktop->input_ = KESTRILO_TRY(X11Input::open(options.display, desktop->service_, clock));
    desktop->windows_ = KESTRILO_TRY(X11WindowServer::open(options.display, desktop->service_));
    desktop->workspace_ = KESTRILO_TRY(X11Workspace::open(options.display, desktop->service_, *options.opener));
    return desktop;
}

X11Desktop::~X11Desktop() {
    workspace_.reset();
    input_.reset();
    windows_.reset();
    if (service_) service_->stop();
    if (serviceThread_.joinable()) serviceThread_.join();
}

}  // namespace kestrilo::platform
