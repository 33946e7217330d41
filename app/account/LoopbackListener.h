#pragma once
// The one-shot HTTP listener on 127.0.0.1 that receives the browser's
// sign-in callback. It runs on its own thread "Kestrilo sign-in", serves any
// number of connections at once (a browser may open one early and leave it
// idle), answers each with a small page, and ends its wait exactly once: with
// the code, a failure the browser reported, the time-out, or cancel(). One
// listener serves one wait.
//
// Only our own user's programs are served: a connection whose other end
// belongs to another user (or to an owner that cannot be told, SocketPeer)
// is closed before anything of it is read, the diagnostic log says so once
// per uid, and the wait goes on. One that its program has already ended
// without a byte is closed without asking.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/account/SignInError.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class LoopbackListener {
public:
    using Ready = std::move_only_function<void(std::uint16_t port)>;
    using Finish = std::move_only_function<void(std::expected<std::string, SignInError>)>;

    explicit LoopbackListener(std::shared_ptr<platform::Clock> clock = platform::systemClock());
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Starts listening on any free port; `ready` gets the port once the
    // listener accepts connections, `finish` the one outcome. Both run on
    // the sign-in thread.
    void waitForCode(platform::Duration timeout, Ready ready, Finish finish);
    // Ends a wait in progress with `cancelled`; nothing otherwise. Any thread.
    void cancel();

private:
    struct State;
    std::shared_ptr<platform::RunLoop> loop_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kestrilo
