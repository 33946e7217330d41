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
// With `logitechDrivers` it lays the devices out, and acts, as Linux's
// Logitech drivers make them appear: a receiver's HID device sits under its
// USB interface, bound to "logitech-djreceiver", which keeps it open and
// makes, inside the receiver's folder, one HID device for each paired device
// (bus USB, the receiver's vendor id, the device's wireless product id, named
// "Logitech Wireless Mouse PID:4082", its own collections followed by the
// HID++ ones), bound to "logitech-hidpp-device". A report written into such
// a node goes to the receiver with byte 1 made the device's index; every
// HID++ report of the device comes out of both the receiver's node and the
// device's. Whenever a paired device connects (and at start for those
// connected), the hidpp driver sets the 0x2121 wheel mode to high
// resolution, not inverted, `wheelModeDelay` later, with requests of its own
// software id. Bluetooth mice are bound to "logitech-hidpp-device" too.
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

// How the mirror lays the devices out (see SimHidraw).
struct SimHidrawOptions {
    bool logitechDrivers = false;
    Duration wheelModeDelay = seconds(1.5);
};

class SimHidraw final : public std::enable_shared_from_this<SimHidraw> {
public:
    // `root` must exist; "sys" and "dev" are made inside it. The interfaces
    // plugged in now have their entries when this returns.
    using Options = SimHidrawOptions;
    static std::shared_ptr<SimHidraw> create(std::shared_ptr<sim::SimHid> hid, std::filesystem::path root,
                                             std::shared_ptr<Clock> clock = systemClock(), Options options = {});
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
        std::shared_ptr<HidDevice> device;  // a paired device's: its receiver's
        std::vector<std::shared_ptr<FarEnd>> ends;
        Subscription input;
        // The receiver's driver holds the device open and takes its reports.
        bool held = false;
        // A paired device's node: its receiver's node and its index there.
        std::string receiverNode;
        std::uint8_t index = 0;
        // A held receiver: its interface, the node of each paired device by
        // index, and the indexes whose wheel feature the hidpp driver asked for.
        std::string key;
        std::map<std::uint8_t, std::string> paired;
        std::set<std::uint8_t> wheelLookups;
    };
    using Outgoing = std::vector<std::pair<std::shared_ptr<HidDevice>, std::vector<std::uint8_t>>>;

    SimHidraw(std::shared_ptr<sim::SimHid> hid, std::filesystem::path root, std::shared_ptr<Clock> clock,
              Options options);
    void start();
    void arrived(const std::shared_ptr<HidDevice>& device);  // bridge loop
    void left(const std::shared_ptr<HidDevice>& device);     // bridge loop
    void farReadable(const std::string& node, const std::shared_ptr<FarEnd>& end, short revents);
    void closeEnd(Entry& entry, const std::shared_ptr<FarEnd>& end);  // with the lock held
    void fromDevice(const std::string& node, std::uint32_t reportId, std::span<const std::uint8_t> report);
    void hop();
    // With the lock held.
    std::string freeNode() const;
    // A HID device's folder with one hidraw interface, its class entry, then its node.
    void lay(const std::filesystem::path& hidFolder, const std::string& node, const std::string& uevent,
             const std::string& descriptor);
    void addPaired(Entry& receiver, std::uint8_t index, std::uint16_t productId, bool keyboard);
    void kernelSees(Entry& receiver, const std::vector<std::uint8_t>& report, Outgoing& out);
    // The hidpp driver's connect work for the device at `index` of a receiver, after its delay.
    void scheduleWheelMode(const std::string& receiverNode, std::uint8_t index);
    void setWheelMode(const std::string& receiverNode, std::uint8_t index);

    const std::shared_ptr<sim::SimHid> hid_;
    const std::filesystem::path root_;
    const std::shared_ptr<Clock> clock_;
    const Options options_;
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
