#include "app/mouse/ClockSemaphore.h"

#include <algorithm>

#include "platform/runtime/Thread.h"

namespace kestrilo {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t nextSerial = 1;
    std::vector<ClockSemaphore::Sleeper> sleepers;
    std::vector<const void*> semaphores;  // beside sleepers: whose wait each is
};


Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: threads may wait during exit
    return *instance;
}

void markSignalled(const void* semaphore) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    bool any = false;
    for (std::size_t i = 0; i < r.sleepers.size(); ++i) {
        if (r.semaphores[i] != semaphore) continue;
        r.sleepers[i].signalled = true;
        any = true;
    }
    if (any) r.changed.notify_all();
}

class Listed {
public:
    Listed(const void* semaphore, const std::string& purpose, const platform::Clock* clock,
           platform::Instant deadline) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        serial_ = r.nextSerial++;
        r.sleepers.push_back({serial_, platform::Thread::currentName(), purpose, clock, deadline, false});
        r.semaphores.push_back(semaphore);
        r.changed.notify_all();
    }
    ~Listed() {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (std::size_t i = 0; i < r.sleepers.size(); ++i) {
            if (r.sleepers[i].serial != serial_) continue;
            r.sleepers.erase(r.sleepers.begin() + static_cast<std::ptrdiff_t>(i));
            r.semaphores.erase(r.semaphores.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        r.changed.notify_all();
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

private:
    std::uint64_t serial_ = 0;
};

}  // namespace

ClockSemaphore::ClockSemaphore(std::shared_ptr<platform::Clock> clock, std::string purpose)
    : clock_(std::move(clock)), purpose_(std::move(purpose)) {
    // A clock that is moved by hand must wake timed waits so they can look
    // at their deadline again; the handler may outlive this object.
    advanced_ = clock_->onAdvance([weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->changed.notify_all();
        }
    });
}

ClockSemaphore::~ClockSemaphore() { advanced_.cancel(); }

void ClockSemaphore::signal() {
    // Marked first, so that no one sees the waiter resting once it may go.
    markSignalled(state_.get());
    std::lock_guard lock(state_->mutex);
    ++state_->count;
    state_->changed.notify_one();
}

void ClockSemaphore::wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->count > 0; });
    --state_->count;
}

bool ClockSemaphore::waitUntil(platform::Instant deadline) {
    // Declared first so that it leaves the list after the lock is released.
    std::optional<Listed> listed;
    std::unique_lock lock(state_->mutex);
    for (;;) {
        if (state_->count > 0) {
            --state_->count;
            return true;
        }
        if (clock_->now() >= deadline) return false;
        if (!listed) {
            // Listing takes the registry's lock, never the other way round.
            lock.unlock();
            listed.emplace(state_.get(), purpose_, clock_.get(), deadline);
            lock.lock();
            continue;
        }
        if (auto left = clock_->realTimeUntil(deadline)) {
            state_->changed.wait_for(lock, *left);
        } else {
            state_->changed.wait(lock);
        }
    }
}

std::vector<ClockSemaphore::Sleeper> ClockSemaphore::sleepers() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.sleepers;
}

bool ClockSemaphore::awaitSleepers(const std::function<bool(const std::vector<Sleeper>&)>& until,
                                   std::chrono::milliseconds limit) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    return r.changed.wait_for(lock, limit, [&] { return until(r.sleepers); });
}

}  // namespace kestrilo
