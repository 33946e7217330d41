#pragma once
// A cancellation signal shared by the one who may cancel an operation and the
// operation itself. Copies share the signal. The operation registers what to
// do when cancelled (wake its network thread, say); a handler registered after
// cancel() runs at once. Cancelling cannot be undone; handlers run once, on
// the thread that cancels.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrilo {

class Cancellation {
public:
    Cancellation() : state_(std::make_shared<State>()) {}

    void cancel() const {
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled) return;
            state_->cancelled = true;
            handlers.swap(state_->handlers);
        }
        for (auto& handler : handlers) handler();
    }

    [[nodiscard]] bool isCancelled() const {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }

    void onCancel(std::function<void()> handler) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->cancelled) {
                state_->handlers.push_back(std::move(handler));
                return;
            }
        }
        handler();
    }

private:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        std::vector<std::function<void()>> handlers;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestrilo
