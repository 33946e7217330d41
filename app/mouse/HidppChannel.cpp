/*
 * Turns a HID++ exchange into a blocking call. call() first drains a late reply still owed to the
 * same address, then puts a Request in waiting_, writes the report and sleeps on the request's
 * semaphore. received() offers each input report to waiting_ first and to owed_ otherwise, then
 * signals the thread concerned. featureIndex() and probe() build on call() while they hold gate_,
 * and invalidate() wakes both kinds of waiter.
 */
#include "app/mouse/HidppChannel.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/hidpp/Root.h"

namespace kestrilo {

HidppChannel::HidppChannel(std::shared_ptr<platform::HidDevice> device, LogitechReceiver receiver,
                           std::shared_ptr<platform::Clock> clock)
    : device_(std::move(device)),
      receiver_(std::move(receiver)),
      clock_(std::move(clock)),
      drained_(clock_, "HID++ late reply") {
    inbound_.reserve(inputBufferLength + 1);
}

HidppChannel::~HidppChannel() { endInputReports(); }

std::optional<bool> HidppChannel::cable() const {
    const int value = cable_.load();
    if (value < 0) return std::nullopt;
    return value == 1;
}

void HidppChannel::setCable(bool isCable) { cable_.store(isCable ? 1 : 0); }

std::optional<std::string> HidppChannel::lastError() const {
    std::lock_guard lock(gate_);
    return lastError_;
}

bool HidppChannel::broken() const {
    std::lock_guard lock(state_);
    return broken_;
}

// Called with gate_ held, which guards lastError_. The reason is copied there before it is moved
// into the result.
HidppChannel::Reply HidppChannel::fail(std::string reason) {
    lastError_ = reason;
    return platform::fail(std::move(reason));
}

// Returns once the address owes nothing, the channel is broken or the stored deadline has passed.
// drained_ is shared by all addresses, so a wake proves nothing by itself and the loop looks up
// the entry again.
void HidppChannel::drain(const Address& address) {
    std::unique_lock lock(state_);
    for (;;) {
        auto owed = owed_.find(address);
        if (owed == owed_.end() || broken_) return;
        const auto until = owed->second;
        if (clock_->now() >= until) {
            owed_.erase(owed);
            return;
        }
        // received() needs state_ to erase the entry. A signal that comes between this unlock and
        // the wait is not lost, because the semaphore counts it.
        lock.unlock();
        (void)drained_.waitUntil(until);
        lock.lock();
    }
}

HidppChannel::Reply HidppChannel::call(Byte device, Byte featureIndex, Byte function, Hidpp::ByteView args,
                                       platform::Duration timeout) {
    std::lock_guard gate(gate_);
    lastNoDevice_ = false;
    if (broken()) return fail("device closed");

    const Byte address = Hidpp::address(function);
    const Address key{device, featureIndex, address};
    drain(key);

    const auto report = Hidpp::request(device, featureIndex, function, args);
    // Shared, since received() may still hold and signal the request after this call has timed out
    // and returned.
    auto request = std::make_shared<Request>(device, featureIndex, address, clock_);
    {
        std::lock_guard lock(state_);
        // Checked again where invalidate() looks, so that a channel closed
        // since the first check cannot leave this request waiting.
        if (broken_) return fail("device closed");
        // Set before the write: the reply can arrive on the HID thread before setOutputReport()
        // returns.
        waiting_ = request;
    }
    // Taken after the drain, so that time spent there does not shorten this request's own wait.
    const auto deadline = clock_->now() + timeout;

    const auto status = device_->setOutputReport(Hidpp::longReportId, report);
    if (!status.ok()) {
        {
            std::lock_guard lock(state_);
            // received() or invalidate() may have taken the request already.
            if (waiting_ == request) waiting_.reset();
        }
        return fail(fmt::format("write failed 0x{:08X}", status.code));
    }

    const bool woken = request->done.waitUntil(deadline);
    std::optional<Hidpp::Bytes> reply;
    bool closed = false;
    {
        std::lock_guard lock(state_);
        if (waiting_ == request) waiting_.reset();
        // A reply stored just as the time-out ended still counts.
        reply = request->reply;
        closed = broken_;
        // Only a plain time-out leaves a debt. With a timeout of 0.4 s, a request sent at 0 gives
        // up at 0.4 and owes its reply until 0.8; a call to the same address at 0.5 then drains
        // for at most 0.3 s.
        if (!reply && !woken && !closed) owed_[key] = clock_->now() + timeout;
    }
    // A wake without a reply comes from invalidate(), as received() stores the reply before it
    // signals.
    if (!reply) return fail(woken || closed ? "device closed" : std::string(noReply));

    if (Hidpp::errorCode(*reply, featureIndex, address)) {
        lastNoDevice_ = Hidpp::saysNoDevice(*reply);
        return fail(Hidpp::errorDescription(*reply).value_or("HID++ error"));
    }
    lastError_.reset();
    return std::move(*reply);
}

// An index of 0 is cached too, so a feature the device lacks costs one request and then gives an
// empty optional until forget() drops the entry.
HidppChannel::Lookup HidppChannel::featureIndex(Byte device, std::uint16_t feature) {
    std::lock_guard gate(gate_);
    const FeatureKey key{device, feature};
    auto cached = features_.find(key);
    if (cached == features_.end()) {
        const auto args = Hidpp::Root::getFeatureArgs(feature);
        auto reply = KESTRILO_TRY(call(device, Hidpp::Root::index, Hidpp::Root::getFeature, args));
        cached = features_.emplace(key, reply[Hidpp::Root::featureIndexAt]).first;
    }
    if (cached->second == 0) return std::optional<Byte>();
    return std::optional<Byte>(cached->second);
}

bool HidppChannel::ping(Byte device) { return probe(device) == PingOutcome::answered; }

HidppChannel::PingOutcome HidppChannel::probe(Byte device) {
    // Held across the call and the read of lastNoDevice_, so that another thread's request cannot
    // change the flag in between.
    std::lock_guard gate(gate_);
    const auto args = Hidpp::Root::pingArgs();
    if (call(device, Hidpp::Root::index, Hidpp::Root::ping, args, pingTimeout)) return PingOutcome::answered;
    const bool absent = lastNoDevice_;
    forget(device);
    return absent ? PingOutcome::absent : PingOutcome::silent;
}

void HidppChannel::forget(Byte device) {
    std::lock_guard gate(gate_);
    std::erase_if(features_, [&](const auto& entry) { return entry.first.first == device; });
}

void HidppChannel::invalidate() {
    std::shared_ptr<Request> taken;
    {
        std::lock_guard lock(state_);
        broken_ = true;
        // Taken out under the lock, so that received() can no longer answer it; call() then finds
        // no reply and reports a closed device.
        taken = std::move(waiting_);
        waiting_.reset();
    }
    if (taken) taken->done.signal();
    drained_.signal();
}

void HidppChannel::received(Hidpp::ByteView input, std::uint32_t reportId) {
    Hidpp::normalizeInto(input, reportId, inbound_);
    // Refers to inbound_, which the next report overwrites: a callback must copy what it wants to
    // keep.
    const Hidpp::Bytes& report = inbound_;
    if (Hidpp::isConnectionNotification(report) && onConnectionChange) onConnectionChange(report[Hidpp::At::device]);
    if (Hidpp::isDeviceEvent(report) && onEvent) onEvent(report);

    std::shared_ptr<Request> answered;
    bool drainedOne = false;
    {
        std::lock_guard lock(state_);
        if (waiting_ && !waiting_->reply &&
            Hidpp::matches(report, waiting_->device, waiting_->featureIndex, waiting_->address)) {
            // Copied out of inbound_ and brought to the fixed length: a longer report is cut, a
            // shorter one is filled up with zeros.
            Hidpp::Bytes reply(report.begin(), report.begin() + std::min(report.size(), Hidpp::longReportLength));
            reply.resize(Hidpp::longReportLength, 0);
            waiting_->reply = std::move(reply);
            // Clearing waiting_ here means that a second matching report cannot replace the stored
            // reply.
            answered = std::move(waiting_);
            waiting_.reset();
        } else {
            // Reached only when no waiting request claims the report; one report settles at most
            // one debt.
            for (auto owed = owed_.begin(); owed != owed_.end(); ++owed) {
                const auto& [device, featureIndex, address] = owed->first;
                if (Hidpp::matches(report, device, featureIndex, address)) {
                    owed_.erase(owed);
                    drainedOne = true;
                    break;
                }
            }
        }
    }
    // Signalled after state_ is released, since the woken call() takes that lock next.
    if (answered) answered->done.signal();
    if (drainedOne) drained_.signal();
}

void HidppChannel::setInputReports(platform::Subscription subscription) {
    std::lock_guard lock(inputLock_);
    inputReports_ = std::move(subscription);
}

void HidppChannel::endInputReports() {
    platform::Subscription ending;
    {
        std::lock_guard lock(inputLock_);
        ending = std::move(inputReports_);
    }
    // Cancelled outside inputLock_, so that the lock is not held while the cancellation runs.
    ending.cancel();
}

}  // namespace kestrilo
