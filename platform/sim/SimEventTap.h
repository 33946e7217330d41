#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/EventTap.h"

namespace kestrilo::platform {

// An event tap of the simulated desktop (made by SimInput::createTap). The
// tap's state is shared with the desktop's event road, which may still hold
// it for an event in flight after the tap is gone.
class SimEventTap final : public EventTap {
public:
    struct State {
        std::uint64_t id = 0;
        Location location = Location::session;
        Placement placement = Placement::headInsert;
        Options options = Options::defaultFilter;
        EventMask mask = 0;
        std::int64_t rank = 0;  // order among the taps of one location
        Callback callback;      // called on the attached loop only
        std::atomic<bool> enabled{true};
        std::atomic<bool> valid{true};

        std::shared_ptr<RunLoop> loop() const {
            std::lock_guard lock(mutex);
            return loop_;
        }
        void setLoop(std::shared_ptr<RunLoop> loop) {
            std::lock_guard lock(mutex);
            loop_ = std::move(loop);
        }

    private:
        mutable std::mutex mutex;
        std::shared_ptr<RunLoop> loop_;
    };

    SimEventTap(std::shared_ptr<State> state, std::function<void(std::uint64_t id)> onInvalidate)
        : state_(std::move(state)), onInvalidate_(std::move(onInvalidate)) {}
    ~SimEventTap() override { invalidate(); }

    void attach(std::shared_ptr<RunLoop> loop) override;
    void detach() override;
    void setEnabled(bool enabled) override { state_->enabled.store(enabled); }
    bool isEnabled() const override { return state_->enabled.load(); }
    void invalidate() override;
    bool isValid() const override { return state_->valid.load(); }

    std::uint64_t id() const { return state_->id; }

private:
    std::shared_ptr<State> state_;
    std::function<void(std::uint64_t)> onInvalidate_;
};

}  // namespace kestrilo::platform
