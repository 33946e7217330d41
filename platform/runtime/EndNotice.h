#pragma once
// That something the program runs on has ended for good (the X server, the
// session bus), told once to a handler that may be set before or after the
// end: one set after it is called at once. Any thread; the handler runs on
// the thread that saw the end, or on the one that set it late. It runs
// under the notice's lock, so that once onEnd has replaced it (with an
// empty one, when what it reaches is about to go) it is no longer running.

#include <functional>
#include <mutex>
#include <utility>

namespace kestrilo::platform {

class EndNotice {
public:
    void onEnd(std::function<void()> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        if (ended_ && handler_) std::exchange(handler_, {})();
    }

    // The first call counts.
    void end() {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        if (handler_) std::exchange(handler_, {})();
    }

    [[nodiscard]] bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::function<void()> handler_;
};

}  // namespace kestrilo::platform
