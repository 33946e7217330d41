#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/Executor.h"

namespace kestrilo::platform {

template <class T>
class Promise;

namespace detail {

template <class T>
struct FutureState {
    std::mutex mutex;
    std::condition_variable settled;
    bool done = false;
    std::optional<T> value;  // nullopt when the promise was broken
    std::shared_ptr<Executor> executor;
    std::move_only_function<void(std::optional<T>)> continuation;

    void settle(std::optional<T> result) {
        std::shared_ptr<Executor> target;
        std::move_only_function<void(std::optional<T>)> next;
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            if (continuation) {
                target = std::move(executor);
                next = std::move(continuation);
            } else {
                value = std::move(result);
            }
            // Under the lock: a waiter may destroy the state as soon as it
            // sees `done`, and the settling side need not own it.
            settled.notify_all();
        }
        if (next) {
            target->perform([next = std::move(next), result = std::move(result)]() mutable {
                next(std::move(result));
            });
        }
    }
};

}  // namespace detail

// The one result of an asynchronous operation, taken once: either with
// then() (a continuation on an executor, typically a hop to the main loop)
// or with wait()/take(). The result is nullopt when the producer gave up
// (the Promise was destroyed unresolved, or the task was cancelled before it
// started), so a continuation runs exactly once, unless its executor has
// finished and drops it.
template <class T>
class Future {
public:
    Future() = default;

    bool isValid() const { return static_cast<bool>(state_); }
    bool isReady() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Runs `continuation(result)` on `executor` once the result is there (at
    // once, as a performed block, when it already is).
    void then(std::shared_ptr<Executor> executor, std::move_only_function<void(std::optional<T>)> continuation) {
        std::optional<T> ready;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->done) {
                state_->executor = std::move(executor);
                state_->continuation = std::move(continuation);
                return;
            }
            ready = std::move(state_->value);
        }
        executor->perform([continuation = std::move(continuation), ready = std::move(ready)]() mutable {
            continuation(std::move(ready));
        });
    }

    // Blocks the caller until the result is there. For tests and for
    // shutdown; never on the loop that has to produce the result.
    std::optional<T> wait() {
        std::unique_lock lock(state_->mutex);
        state_->settled.wait(lock, [this] { return state_->done; });
        return std::move(state_->value);
    }

    // The result when it is there, without waiting.
    std::optional<T> take() {
        std::lock_guard lock(state_->mutex);
        if (!state_->done) return std::nullopt;
        return std::move(state_->value);
    }

private:
    friend class Promise<T>;
    explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::FutureState<T>> state_;
};

// The producing side of a Future. Destroying it unresolved breaks it.
template <class T>
class Promise {
public:
    Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}
    Promise(Promise&&) noexcept = default;
    Promise& operator=(Promise&& other) noexcept {
        if (this != &other) {
            breakPromise();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise() { breakPromise(); }

    Future<T> future() const { return Future<T>(state_); }

    // The first resolution counts; later ones are ignored.
    void resolve(T value) {
        if (state_) state_->settle(std::optional<T>(std::move(value)));
    }

private:
    void breakPromise() {
        if (state_) state_->settle(std::nullopt);
    }
    std::shared_ptr<detail::FutureState<T>> state_;
};

}  // namespace kestrilo::platform
