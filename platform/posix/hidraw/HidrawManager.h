#pragma once
// A HID manager over Linux hidraw (see HidManager for the contract). The
// devices are the entries of <sys>/class/hidraw whose node is in <dev>
// (HidrawScan), except those a receiver's driver made for its paired
// devices: each of those is reached through its receiver. Arrivals and
// removals are noticed by inotify on <dev>, each followed by a fresh scan,
// and by a failing descriptor of an opened device
// (HidrawDevice). A device whose node changes its permissions after it
// could not be opened (udev applying its rule after the kernel made the
// node) is reported again, as a new device, so that its client tries again.
//
// Thread-safe: one lock over the state, never held while a handler runs;
// handlers run on the scheduled loop.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/HidManager.h"
#include "platform/posix/hidraw/HidrawDevice.h"
#include "platform/posix/hidraw/HidrawOpener.h"
#include "platform/runtime/ObserverList.h"

namespace kestrilo::platform {

class HidrawManager final : public HidManager, public std::enable_shared_from_this<HidrawManager> {
public:
    // `refused`: told of each open its node's permissions refused (may be empty).
    static std::shared_ptr<HidrawManager> create(std::filesystem::path sysRoot, std::filesystem::path devRoot,
                                                 HidrawOpener opener, HidrawRefused refused = {});
    ~HidrawManager() override;
    HidrawManager(const HidrawManager&) = delete;
    HidrawManager& operator=(const HidrawManager&) = delete;

    void setMatching(std::vector<HidMatching> criteria) override;
    [[nodiscard]] Subscription onMatched(DeviceHandler handler) override;
    [[nodiscard]] Subscription onRemoved(DeviceHandler handler) override;
    void schedule(std::shared_ptr<RunLoop> loop) override;
    void unschedule() override;
    [[nodiscard]] std::vector<std::shared_ptr<HidDevice>> devices() override;

    // For the devices.
    [[nodiscard]] std::shared_ptr<RunLoop> scheduledLoop() const;
    // An opened device's descriptor failed (on the loop).
    void deviceGone(const std::shared_ptr<HidrawDevice>& device);

private:
    struct Tracked {
        std::shared_ptr<HidrawDevice> device;
        bool announced = false;
    };

    HidrawManager(std::filesystem::path sysRoot, std::filesystem::path devRoot, HidrawOpener opener,
                  HidrawRefused refused);

    // Brings the tracked set in line with a fresh scan; with the lock held.
    // `again`: names of nodes whose permissions changed.
    void rescanLocked(const std::set<std::string>& again = {});
    bool matchesLocked(const HidDeviceProperties& properties) const;
    // Delivers what the state holds to report: removals, then arrivals (on the loop).
    void announce();
    void refresh(const std::set<std::string>& again = {});
    void inotifyReadable();
    void watchDevFolder(const std::shared_ptr<RunLoop>& loop);

    const std::filesystem::path sysRoot_;
    const std::filesystem::path devRoot_;
    const HidrawOpener opener_;
    const HidrawRefused refused_;

    mutable std::mutex mutex_;
    std::vector<HidMatching> matching_;
    std::shared_ptr<RunLoop> loop_;
    int inotifyFd_ = -1;
    Subscription inotifyWatch_;
    std::map<std::string, Tracked> tracked_;  // by identity, in no particular order
    std::vector<std::string> order_;          // identities in order of arrival
    std::set<std::string> dead_;              // failed through their descriptor, still listed
    std::vector<std::shared_ptr<HidrawDevice>> pendingRemovals_;

    ObserverList<std::shared_ptr<HidDevice>> matched_;
    ObserverList<std::shared_ptr<HidDevice>> removed_;
};

}  // namespace kestrilo::platform
