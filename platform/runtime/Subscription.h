#pragma once

#include <functional>

namespace kestrilo::platform {

// A registration (an observer, a handler, a watched descriptor) that ends when
// this handle is destroyed or cancelled. The cancel action holds its source
// weakly, so a subscription may outlive the source that issued it.
// Movable, not copyable. Cancelling is idempotent.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::move_only_function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) { other.cancel_ = nullptr; }
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::move(other.cancel_);
            other.cancel_ = nullptr;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (cancel_) {
            auto action = std::move(cancel_);
            cancel_ = nullptr;
            action();
        }
    }
    // Gives up the handle without ending the registration.
    void release() { cancel_ = nullptr; }
    bool isActive() const { return static_cast<bool>(cancel_); }

private:
    std::move_only_function<void()> cancel_;
};

}  // namespace kestrilo::platform
