/*
 * Declares the manager through which a client sets criteria, subscribes to devices appearing and
 * leaving, and chooses the run loop. It must be owned by a shared_ptr, because scheduling, listing
 * devices and ending a subscription rely on shared_from_this or weak_from_this.
 */
#pragma once
// A HID manager of the simulated desktop (SimHid::createManager). Its state
// is guarded by the SimHid's lock.

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "platform/HidManager.h"

namespace kestrilo::platform::sim {

class SimHid;
class SimHidDevice;

class SimHidManager final : public HidManager, public std::enable_shared_from_this<SimHidManager> {
public:
    explicit SimHidManager(std::weak_ptr<SimHid> world) : world_(std::move(world)) {}

    void setMatching(std::vector<HidMatching> criteria) override;
    [[nodiscard]] Subscription onMatched(DeviceHandler handler) override;
    [[nodiscard]] Subscription onRemoved(DeviceHandler handler) override;
    void schedule(std::shared_ptr<RunLoop> loop) override;
    void unschedule() override;
    [[nodiscard]] std::vector<std::shared_ptr<HidDevice>> devices() override;

private:
    friend class SimHid;
    friend class SimHidDevice;
    // Shared, so that an entry can outlive its place in a list; the flag then tells that its
    // subscription has ended.
    struct Handler {
        explicit Handler(DeviceHandler c) : call(std::move(c)) {}
        DeviceHandler call;
        std::atomic<bool> active{true};
    };
    // Common to both kinds of subscription; the list must be one of this manager's own members.
    Subscription add(std::vector<std::shared_ptr<Handler>>& list, DeviceHandler handler);
    [[nodiscard]] bool matches(const HidDeviceProperties& properties) const;

    std::weak_ptr<SimHid> world_;
    // Empty until setMatching is called, and then nothing matches.
    std::vector<HidMatching> criteria_;
    std::vector<std::shared_ptr<Handler>> matched_;
    std::vector<std::shared_ptr<Handler>> removed_;
    // Null before schedule and after unschedule.
    std::shared_ptr<RunLoop> loop_;
    // One handle per plugged interface instance (by its plug generation).
    std::map<std::uint64_t, std::shared_ptr<SimHidDevice>> handles_;
};

}  // namespace kestrilo::platform::sim
