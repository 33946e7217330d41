#pragma once
// The HID half of the simulated desktop: a small world of virtual Logitech
// receivers and mice that speak HID++ 2.0 byte for byte, behind the same
// HidSystem / HidManager / HidDevice interfaces the real backend offers.
//
// Interfaces are added from data (a scenario file, or specs built in code),
// then plugged in and out; mice paired to receivers come and go; the user's
// hand presses, moves and releases their buttons. Faults and noise can be set
// per interface, and every output report is kept in a request log.
//
// Threads: every member is thread-safe. All state sits behind one lock, which
// is never held while a handler runs. Answers, events, notifications and the
// matched and removed callbacks are delivered on the run loop of the manager
// concerned, never from inside the call that caused them.

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/HidSystem.h"
#include "platform/sim/hid/HidFault.h"
#include "platform/sim/hid/HidNoise.h"
#include "platform/sim/hid/SimHidRequest.h"
#include "platform/sim/hid/VirtualInterface.h"

namespace kestrilo::platform::sim {

class SimHidManager;
class SimHidDevice;

class SimHid final : public HidSystem, public std::enable_shared_from_this<SimHid> {
public:
    using Result = std::expected<void, Error>;

    static std::shared_ptr<SimHid> create();
    ~SimHid() override;
    SimHid(const SimHid&) = delete;
    SimHid& operator=(const SimHid&) = delete;

    // HidSystem.
    [[nodiscard]] std::shared_ptr<HidManager> createManager() override;
    [[nodiscard]] ListenEventAccess listenEventAccess() const override;
    bool requestListenEventAccess() override;

    // The listen-event permission, and the answer the user gives when asked
    // (absent: the question stays unanswered).
    void setListenEventAccess(ListenEventAccess access);
    void setAccessAnswer(std::optional<ListenEventAccess> answer);
    [[nodiscard]] int accessRequests() const;

    // Adds an interface under its key (unique), plugged in or not.
    Result add(VirtualInterfaceSpec spec, bool plugged = true);
    // Adds every interface of a scenario file's text (see Scenario.h).
    Result loadScenario(std::string_view json);
    Result loadScenarioFile(const std::string& path);
    Result plug(std::string_view key);
    Result unplug(std::string_view key);
    [[nodiscard]] bool isPlugged(std::string_view key) const;
    [[nodiscard]] std::vector<std::string> keys() const;

    // Mice. `index` absent: the interface's only mouse (0xFF) or its lowest
    // paired one. A connection change sends 0x41 notifications (a Bluetooth
    // mouse's link changes silently); a connection makes the mouse forget the
    // host's diverts.
    Result connect(std::string_view key, std::optional<std::uint8_t> index = {});
    Result disconnect(std::string_view key, std::optional<std::uint8_t> index = {});
    Result pair(std::string_view key, std::uint8_t index, VirtualMouseSpec mouse);
    // Changes a mouse's state directly (its battery draining, another program's remap).
    Result editMouse(std::string_view key, std::optional<std::uint8_t> index,
                     const std::function<void(VirtualMouseSpec&)>& edit);

    Result press(std::string_view key, std::optional<std::uint8_t> index, std::uint16_t cid);
    Result release(std::string_view key, std::optional<std::uint8_t> index, std::uint16_t cid);
    Result move(std::string_view key, std::optional<std::uint8_t> index, std::int32_t dx, std::int32_t dy);
    // The control of a button name: "gesture" (control 0x00C3, else the first
    // with task 0x00A9), "modeShift" (0x00C4), or a control id in hex ("0x0053").
    [[nodiscard]] std::optional<std::uint16_t> control(std::string_view key, std::optional<std::uint8_t> index,
                                                       std::string_view button) const;

    // Whether the mouse at `index` is paired there and its link is up.
    [[nodiscard]] bool isConnected(std::string_view key, std::uint8_t index) const;
    [[nodiscard]] std::optional<VirtualMouseSpec> mouseState(std::string_view key,
                                                             std::optional<std::uint8_t> index = {}) const;
    [[nodiscard]] std::optional<VirtualMouse::NativeInput> nativeInput(std::string_view key,
                                                                       std::optional<std::uint8_t> index = {}) const;

    // Faults and noise of one interface. Faults are tried in the order added;
    // the first that matches a request decides.
    Result addFault(std::string_view key, HidFault fault);
    Result clearFaults(std::string_view key);
    Result setNoise(std::string_view key, HidNoise noise);
    // The status open() answers (success by default; a Bluetooth mouse also
    // needs the listen-event permission).
    Result setOpenStatus(std::string_view key, HidStatus status);

    // The latest `requestsKept` requests, oldest first: a window, so that a
    // long run does not grow without end. The tests look at far fewer.
    static constexpr std::size_t requestsKept = 4096;
    [[nodiscard]] std::vector<SimHidRequest> requests() const;
    void clearRequests();

private:
    friend class SimHidManager;
    friend class SimHidDevice;
    struct Entry;
    struct Delivery;

    // Pressing (down) or releasing a control of a connected mouse.
    Result useControl(std::string_view key, std::optional<std::uint8_t> index, std::uint16_t cid, bool down);
    // Runs `act(entry, index, out)` on one mouse under the state lock, then
    // hands out the reports it produced, in order (the hand and the
    // receiver's link). A template, so that a report of the hand builds no
    // function object on the heap.
    template <typename MouseAction>
    Result actOnMouse(std::string_view key, std::optional<std::uint8_t> index, const MouseAction& act);

    SimHid() = default;
    Entry* find(std::string_view key);
    const Entry* find(std::string_view key) const;
    std::expected<std::pair<Entry*, std::uint8_t>, Error> mouseAt(std::string_view key, std::optional<std::uint8_t> index);

    enum class Announcement { matched, removed };

    // Called with the lock held.
    Delivery announce(const std::shared_ptr<SimHidManager>& manager, std::shared_ptr<SimHidDevice> device,
                      Announcement what);
    enum class Announce { none, each };
    void matchAll(const std::shared_ptr<SimHidManager>& manager, Announce announce, std::vector<Delivery>& out);
    void arrive(Entry& entry, std::vector<Delivery>& out);
    void leave(Entry& entry, std::vector<Delivery>& out);
    void broadcast(Entry& entry, const std::vector<Report>& reports, Duration delay, std::vector<Delivery>& out);
    std::shared_ptr<SimHidDevice> handleFor(Entry& entry, const std::shared_ptr<SimHidManager>& manager);
    std::vector<std::shared_ptr<SimHidManager>> liveManagers();

    // From the manager and device handles.
    std::vector<std::shared_ptr<HidDevice>> devicesFor(const std::shared_ptr<SimHidManager>& manager);
    void scheduled(const std::shared_ptr<SimHidManager>& manager);
    HidStatus open(SimHidDevice& device);
    HidStatus output(SimHidDevice& device, std::uint32_t reportId, std::span<const std::uint8_t> report);

    // Adds to the request log, with the lock held.
    void record(SimHidRequest request);

    // Runs outside the state lock, inside the sequencing one.
    static void dispatch(std::vector<Delivery> deliveries);

    // Held from computing deliveries until they are queued, so that reports
    // from different threads reach each loop in the order they were made.
    // Recursive: a dropped delivery may release the last hold on a handler
    // whose destructor calls back in.
    std::recursive_mutex sequence_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<std::weak_ptr<SimHidManager>> managers_;
    std::deque<SimHidRequest> log_;
    ListenEventAccess access_ = ListenEventAccess::unknown;
    std::optional<ListenEventAccess> accessAnswer_;
    int accessRequests_ = 0;
    std::uint64_t nextGeneration_ = 1;
};

}  // namespace kestrilo::platform::sim
