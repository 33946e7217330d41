// Switching one mouse's SmartShift wheel between free spin and ratchet, on
// the caller's thread.

#include <fmt/format.h>

#include "app/mouse/MouseService.h"
#include "core/hidpp/SmartShift.h"
#include "core/store/Diag.h"
#include "platform/runtime/GlobalQueue.h"

namespace kestrilo {

// An empty free means toggle, a set one asks for that mode. The mouse is picked from controls_,
// its current mode is read, the new mode is written, and the worker is then asked to reread. It
// blocks for up to two device calls, which is why setWheelMode() runs it on a queue.
void MouseService::switchWheel(const std::optional<std::string>& deviceId, std::optional<bool> free) {
    if (access == Access::readOnly) {
        Diag::log([] { return std::string("mouse: sandbox, not switching the wheel"); });
        return;
    }

    // A copy of what the calls below need, so that controlsLock_ is released before the mouse is
    // spoken to and a slow answer does not hold up other users of controls_.
    struct Chosen {
        std::string id;
        Channel channel;
        Byte device = 0;
        Controls::WheelFeature wheel;
    };
    std::optional<Chosen> chosen;
    {
        std::lock_guard lock(controlsLock_);
        const Controls* pick = nullptr;
        std::string pickId;
        if (deviceId) {
            if (auto it = controls_.find(*deviceId); it != controls_.end() && it->second.wheel) {
                pick = &it->second;
                pickId = it->first;
            }
        }
        // Only a toggle may land on another mouse. A request for a fixed mode ends without a pick
        // when its own mouse is unknown or has no wheel.
        if (!pick && !free) {
            // A toggle falls back to the mouse with the lowest id that has a wheel.
            for (const auto& [id, entry] : controls_) {
                if (!entry.wheel) continue;
                pick = &entry;
                pickId = id;
                break;
            }
        }
        if (pick) chosen = Chosen{pickId, pick->channel, pick->device, *pick->wheel};
    }
    if (!chosen) {
        Diag::log([&] {
            return fmt::format("mouse: no mouse with SmartShift for the wheel{}",
                               free ? fmt::format(" ({})", deviceId.value_or("-")) : "");
        });
        return;
    }

    const Byte readFunction = chosen->wheel.enhanced ? Hidpp::SmartShiftEnhanced::getMode : Hidpp::SmartShift::getMode;
    const Byte writeFunction = chosen->wheel.enhanced ? Hidpp::SmartShiftEnhanced::setMode : Hidpp::SmartShift::setMode;
    // The read comes first because the arguments of the write are built from this reply; without
    // it there is nothing to toggle or carry over.
    const auto current = chosen->channel->call(chosen->device, chosen->wheel.index, readFunction, {},
                                               HidppChannel::requestTimeout);
    if (!current) {
        Diag::log([&] {
            return fmt::format("mouse: {}: wheel mode read FAILED ({})", chosen->id, current.error().message);
        });
        return;
    }
    const auto args = free ? Hidpp::withWheelMode(*current, *free) : Hidpp::toggledWheelMode(*current);
    const auto written = chosen->channel->call(chosen->device, chosen->wheel.index, writeFunction, args,
                                               HidppChannel::requestTimeout);
    Diag::log([&] {
        return fmt::format("mouse: {}: wheel {}{}", chosen->id, args[0] == Hidpp::wheelRatchet ? "ratchet" : "free spin",
                           written ? "" : fmt::format(" FAILED ({})", written.error().message));
    });
    // The published list follows what the mouse reports, also after a failed write.
    {
        // The flag is set before the signal, so the woken worker finds it in takeRequests().
        std::lock_guard lock(gate);
        rereadRequested = true;
    }
    wake->signal();
}

void MouseService::setWheelMode(const std::string& deviceId, bool free) {
    {
        // Counted before the block is queued, so its end() cannot come before the count. Each path
        // ends the count once: in the block, or below when queueing failed.
        std::lock_guard guard(switches_->lock);
        ++switches_->underWay;
    }
    const bool queued = platform::GlobalQueue::get(platform::QualityOfService::userInitiated)
                            ->perform([weak = weak_from_this(), switches = switches_, deviceId, free] {
                                // The block holds the service weakly but switches_ by its own
                                // shared pointer, so end() can still be called after the service
                                // is gone.
                                if (auto service = weak.lock(); service && !service->isStopping())
                                    service->switchWheel(deviceId, free);
                                // Told once the service is let go: its end, when this was
                                // its last owner, is part of the switch.
                                switches->end();
                            });
    if (!queued) switches_->end();
}

}  // namespace kestrilo
