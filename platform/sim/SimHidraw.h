#pragma once
// The virtual devices of a SimHid as the Linux hidraw backend finds them:
// a folder laid out like /sys (class/hidraw/hidrawN linking to the HID
// device's folder with its uevent and report_descriptor) and one like /dev
// (a node per interface), and an opener that answers a node with one end of
// a SOCK_SEQPACKET socket pair whose other end the virtual device drives:
// what is written into it reaches the device as an output report, and the
// device's input reports come out of it, report id in front as the kernel
// gives them. Plugging an interface in makes its entry and then its node;
// unplugging takes the node and the entry away and hangs up every open pair.
//
// Runs the far ends on a thread of its own ("Kestrilo hidraw sim"), on a run
// loop with the injected clock, so that late answers follow a ManualClock.
// The far end cannot refuse a write, so a fault that refuses the output
// report shows as a report lost.
//
// Thread-safe. Not to be called from its own thread; its last owner may
// still let it go there (a far end's callback holds it while it runs).

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/HidManager.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/hid/SimHid.h"

namespace kestrilo::platform {

class SimHidraw final : public std::enable_shared_from_this<SimHidraw> {
public:
    // `root` must exist; "sys" and "dev" are made inside it. The interfaces
    // plugged in now have their entries when this returns.
    static std::shared_ptr<SimHidraw> create(std::shared_ptr<sim::SimHid> hid, std::filesystem::path root,
                                             std::shared_ptr<Clock> clock = systemClock());
    ~SimHidraw();
    SimHidraw(const SimHidraw&) = delete;
    SimHidraw& operator=(const SimHidraw&) = delete;

    [[nodiscard]] std::filesystem::path sysRoot() const { return root_ / "sys"; }
    [[nodiscard]] std::filesystem::path devRoot() const { return root_ / "dev"; }

    // The opener: a descriptor of the near end, or minus errno (ENOENT for
    // a node that is not there, the device's own status when it refuses).
    int open(const std::filesystem::path& node, int flags);

    // Returns once every report written into a near end before the call has
    // reached its device, the answers it made at once are in the near ends,
    // and every plug and unplug made before shows in the folders.
    void flush();

    // The number of pairs open now on a node ("hidraw0").
    [[nodiscard]] std::size_t openPairs(const std::string& node) const;

private:
    struct FarEnd {
        int fd = -1;
        Subscription watch;
    };
    struct Entry {
        std::string node;                 // "hidraw0"
        std::filesystem::path hidFolder;  // sys/devices/.../BBBB:VVVV:PPPP.SEQ
        std::shared_ptr<HidDevice> device;
        std::vector<std::shared_ptr<FarEnd>> ends;
        Subscription input;
    };

    SimHidraw(std::shared_ptr<sim::SimHid> hid, std::filesystem::path root, std::shared_ptr<Clock> clock);
    void start();
    void arrived(const std::shared_ptr<HidDevice>& device);  // bridge loop
    void left(const std::shared_ptr<HidDevice>& device);     // bridge loop
    void farReadable(const std::string& node, const std::shared_ptr<FarEnd>& end, short revents);
    void closeEnd(Entry& entry, const std::shared_ptr<FarEnd>& end);  // with the lock held
    void fromDevice(const std::string& node, std::uint32_t reportId, std::span<const std::uint8_t> report);
    void hop();

    const std::shared_ptr<sim::SimHid> hid_;
    const std::filesystem::path root_;
    std::shared_ptr<RunLoop> loop_;
    std::thread thread_;
    std::shared_ptr<HidManager> manager_;
    Subscription matched_;
    Subscription removed_;

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // by node name
    std::uint64_t nextSequence_ = 1;
};

}  // namespace kestrilo::platform
