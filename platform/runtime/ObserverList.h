#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

// A thread-safe list of handlers. `notify` calls the handlers on the calling
// thread, outside the list's lock, in the order they were added; a handler
// may add or cancel subscriptions while it runs. A subscription cancelled on
// another thread during a notification may still see that one call.
template <class... Args>
class ObserverList {
public:
    using Handler = std::function<void(Args...)>;

    [[nodiscard]] Subscription add(Handler handler) {
        auto entry = std::make_shared<Entry>(std::move(handler));
        {
            std::lock_guard lock(state_->mutex);
            state_->entries.push_back(entry);
        }
        return Subscription([weakState = std::weak_ptr<State>(state_), weakEntry = std::weak_ptr<Entry>(entry)] {
            auto entry = weakEntry.lock();
            if (entry) entry->active.store(false);
            auto state = weakState.lock();
            if (!state || !entry) return;
            std::lock_guard lock(state->mutex);
            std::erase(state->entries, entry);
        });
    }

    void notify(const Args&... args) const {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard lock(state_->mutex);
            snapshot = state_->entries;
        }
        for (const auto& entry : snapshot) {
            if (entry->active.load()) entry->handler(args...);
        }
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->entries.size();
    }

private:
    struct Entry {
        explicit Entry(Handler h) : handler(std::move(h)) {}
        Handler handler;
        std::atomic<bool> active{true};
    };
    struct State {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<Entry>> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrilo::platform
