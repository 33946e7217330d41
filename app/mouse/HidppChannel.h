#pragma once
// One opened HID++ interface: a receiver (device indexes 1 to 6 for its paired
// mice, 0xFF when it is itself a mouse on a cable) or a Bluetooth LE mouse
// (0xFF). Sends one request at a time and waits for the matching input report;
// caches the feature index of every (device index, feature) it looked up.
//
// Threads: requests may come from any thread and run one at a time (`gate`).
// Input reports arrive on the HID thread through received(), which takes only
// the request state lock (`state`), so a reply is delivered while a requester
// holds `gate` and waits. Lock order: gate before state; state is never held
// while waiting or while a callback runs. The callbacks run on the HID thread
// and must not make requests on this channel there (their replies would have
// to arrive on that very thread).
//
// Failures are values: a request gives the reply or the reason it has none
// ("device closed", "write failed 0x%08X", "no reply", "HID++ 2.0 error 0x05").

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "app/mouse/ClockSemaphore.h"
#include "app/mouse/LogitechReceiver.h"
#include "core/hidpp/Framing.h"
#include "platform/Error.h"
#include "platform/HidDevice.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo {

class HidppChannel {
public:
    using Byte = Hidpp::Byte;
    // The 20-byte reply, or why there is none.
    using Reply = std::expected<Hidpp::Bytes, platform::Error>;
    // The feature's index, absent when the device lacks the feature; or the
    // reason the device did not answer the lookup.
    using Lookup = std::expected<std::optional<Byte>, platform::Error>;

    static constexpr platform::Duration requestTimeout = platform::seconds(0.4);
    static constexpr platform::Duration pingTimeout = platform::seconds(1.0);
    // What the HID device hands over of each input report.
    static constexpr std::size_t inputBufferLength = 64;

    HidppChannel(std::shared_ptr<platform::HidDevice> device, LogitechReceiver receiver,
                 std::shared_ptr<platform::Clock> clock = platform::systemClock());
    ~HidppChannel();
    HidppChannel(const HidppChannel&) = delete;
    HidppChannel& operator=(const HidppChannel&) = delete;

    [[nodiscard]] const std::shared_ptr<platform::HidDevice>& device() const { return device_; }
    [[nodiscard]] const LogitechReceiver& receiver() const { return receiver_; }

    // Whether this receiver interface is itself a mouse on a cable: unknown
    // until the worker's first ping of index 0xFF, then kept.
    [[nodiscard]] std::optional<bool> cable() const;
    void setCable(bool isCable);

    // The reason of the last failed request; cleared by a successful one.
    [[nodiscard]] std::optional<std::string> lastError() const;

    // Set once before input reports are enabled; called on the HID thread.
    std::function<void(Byte device)> onConnectionChange;
    std::function<void(const Hidpp::Bytes& report)> onEvent;

    // Any thread; blocks for at most `timeout` (plus, right after a time-out
    // of a request with the same address, as long again to drain its late
    // reply, so that it is not taken as this request's answer).
    [[nodiscard]] Reply call(Byte device, Byte featureIndex, Byte function, Hidpp::ByteView args = {},
                             platform::Duration timeout = requestTimeout);
    [[nodiscard]] Lookup featureIndex(Byte device, std::uint16_t feature);
    // What a ping learned: the device answered; the receiver said that
    // nothing is at that index (Hidpp::saysNoDevice); or nothing that settles
    // it came back: no reply at all, which a lost report on a radio link also
    // looks like, or an error from a device that is there but failed.
    enum class PingOutcome { answered, absent, silent };
    // Any answer means connected; no answer forgets the index's cached features.
    [[nodiscard]] bool ping(Byte device);
    [[nodiscard]] PingOutcome probe(Byte device);
    // The reason of a request that got no report back in time.
    static constexpr std::string_view noReply = "no reply";
    // The device itself answered the request with an error ("HID++ 2.0
    // error 0x02"): it saw the request and did not do it.
    [[nodiscard]] static bool answeredWithError(const platform::Error& error) {
        return error.message.starts_with("HID++ ");
    }
    void forget(Byte device);

    // Holds the request lock, so that a check and the request it guards are
    // not split by another thread's request on this channel. Requests of the
    // holding thread go through; other threads' wait.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(gate_); }

    // Marks the channel broken for good and ends a waiting request at once.
    void invalidate();
    [[nodiscard]] bool broken() const;

    // HID thread: every input report, as the HID layer gives it. Not
    // re-entered: the HID layer delivers each report on its own turn.
    void received(Hidpp::ByteView report, std::uint32_t reportId);

    // The input-report registration, kept until the device is closed or gone.
    void setInputReports(platform::Subscription subscription);
    void endInputReports();

private:
    // The one outstanding request, shared with the HID thread.
    struct Request {
        Request(Byte device, Byte featureIndex, Byte address, std::shared_ptr<platform::Clock> clock)
            : device(device), featureIndex(featureIndex), address(address), done(std::move(clock), "HID++ reply") {}
        const Byte device;
        const Byte featureIndex;
        const Byte address;
        ClockSemaphore done;
        std::optional<Hidpp::Bytes> reply;  // guarded by state_
    };
    using FeatureKey = std::pair<Byte, std::uint16_t>;
    using Address = std::tuple<Byte, Byte, Byte>;  // device, feature index, address

    Reply fail(std::string reason);
    void drain(const Address& address);

    const std::shared_ptr<platform::HidDevice> device_;
    const LogitechReceiver receiver_;
    const std::shared_ptr<platform::Clock> clock_;
    std::atomic<int> cable_{-1};  // -1 unknown, 0 no, 1 yes

    // Serialises requests; guards features_ and lastError_. Recursive since
    // featureIndex and ping make calls while holding it.
    mutable std::recursive_mutex gate_;
    std::optional<std::string> lastError_;
    bool lastNoDevice_ = false;  // the last failure was an error reply saying nothing is there
    std::map<FeatureKey, Byte> features_;  // 0: the device lacks the feature

    // Guards broken_, waiting_ and owed_.
    mutable std::mutex state_;
    bool broken_ = false;
    std::shared_ptr<Request> waiting_;
    // Requests that timed out, until their late reply arrives or the drain
    // deadline passes: such a reply must not answer the next request.
    std::map<Address, platform::Instant> owed_;
    ClockSemaphore drained_;

    std::mutex inputLock_;
    platform::Subscription inputReports_;

    // HID thread: the report being handled, in room kept from one report to
    // the next so that a stream of motion allocates nothing.
    Hidpp::Bytes inbound_;
};

}  // namespace kestrilo
