// The HID thread: matching, opening and closing interfaces, input reports.

#include <algorithm>

#include <fmt/format.h>

#include "app/mouse/BluetoothMice.h"
#include "app/mouse/MouseService.h"
#include "core/hidpp/Discovery.h"
#include "core/store/Diag.h"

namespace kestrilo {

namespace {

// An absent list gives an empty result. A pair lacking its page or usage is kept with 0 in the
// gap, so classification and the log still see it.
std::vector<Hidpp::UsagePair> usagePairs(const platform::HidDeviceProperties& properties) {
    std::vector<Hidpp::UsagePair> pairs;
    for (const auto& pair : properties.usagePairs.value_or(std::vector<platform::HidUsagePair>{})) {
        pairs.push_back({pair.usagePage.value_or(0), pair.usage.value_or(0)});
    }
    return pairs;
}

}  // namespace

// This filter only decides what the manager reports; matched() classifies each interface again
// before opening it.
std::vector<platform::HidMatching> MouseService::hidMatching() {
    std::vector<platform::HidMatching> list{
        {.vendorId = Hidpp::logitechVendorId, .usagePage = Hidpp::receiverUsagePage, .usage = Hidpp::receiverUsage}};
    for (auto& entry : BluetoothMice::matching()) list.push_back(std::move(entry));
    return list;
}

// The service is held strongly only during setup and teardown. While the loop runs there is just
// the weak pointer, so this thread does not keep the service alive.
void MouseService::runHid(std::weak_ptr<MouseService> weak, std::shared_ptr<std::binary_semaphore> opened) {
    std::shared_ptr<platform::RunLoop> loop;
    std::shared_ptr<platform::HidManager> hidManager;
    platform::Subscription matchedSubscription;
    platform::Subscription removedSubscription;
    if (auto self = weak.lock()) {
        loop = platform::RunLoop::create("Kestrilo HID", self->clock_);
        hidManager = self->hid_->createManager();
        hidManager->setMatching(hidMatching());
        matchedSubscription = hidManager->onMatched([weak](const std::shared_ptr<platform::HidDevice>& device) {
            if (auto service = weak.lock()) service->matched(device);
        });
        removedSubscription = hidManager->onRemoved([weak](const std::shared_ptr<platform::HidDevice>& device) {
            if (auto service = weak.lock()) service->removed(device);
        });
        hidManager->schedule(loop);
        bool stopped = false;
        {
            // Storing the loop and reading the flag under one lock leaves no gap: a stop flagged
            // under gate earlier is seen here, and a later one finds hidRunLoop_ set.
            std::lock_guard lock(self->gate);
            self->manager_ = hidManager;
            self->hidRunLoop_ = loop;
            stopped = self->stopping;
        }
        // stop() before the loop was known could not end it.
        if (stopped) loop->stop();
        // Interfaces already present are opened before the semaphore is released, so whoever waits
        // on it finds them in channels_.
        for (const auto& device : hidManager->devices()) self->matched(device);
    }
    // Released even when the service was already gone, or the waiter would hang.
    opened->release();
    if (!loop) return;

    loop->run();

    if (auto self = weak.lock()) self->closeChannels();
    matchedSubscription.cancel();
    removedSubscription.cancel();
    hidManager->unschedule();
}

// The list is emptied under the lock but the devices are closed outside it, so gate is not held
// during device calls. Reports are ended before the device closes.
void MouseService::closeChannels() {
    std::vector<Channel> taken;
    {
        std::lock_guard lock(gate);
        taken.swap(channels_);
    }
    for (const auto& channel : taken) {
        channel->endInputReports();
        channel->device()->close();
    }
}

// Both runHid's own pass and the manager's callback come through here, so the same device may
// arrive twice. passedOver_ is used without gate, here and in removed(), so both must stay on the
// HID thread.
void MouseService::matched(const std::shared_ptr<platform::HidDevice>& device) {
    {
        std::lock_guard lock(gate);
        if (std::ranges::any_of(channels_, [&](const Channel& c) { return c->device() == device; })) return;
    }
    // The manager reports again the interfaces runHid went through itself.
    if (std::ranges::find(passedOver_, device) != passedOver_.end()) return;
    const auto properties = device->properties();
    const std::int64_t vendorId = properties.vendorId.value_or(0);
    const std::int64_t productId = properties.productId.value_or(0);
    const std::string transport = properties.transport.value_or("");
    const auto usages = usagePairs(properties);

    const auto kind = Hidpp::classify(vendorId, transport, usages);
    if (kind.kind == Hidpp::HidDeviceKind::Case::skip) {
        Diag::log([&] {
            return fmt::format("mouse: {} {:04x} ({}, usages {}) not opened: {}", properties.product.value_or("?"),
                               productId, transport, Hidpp::describeUsages(usages), kind.reason);
        });
        // Remembered until removed() drops it, so a repeated report neither logs nor classifies
        // the interface again.
        passedOver_.push_back(device);
        return;
    }
    const bool bluetooth = kind.kind == Hidpp::HidDeviceKind::Case::bluetoothMouse;
    const std::string name = bluetooth ? "Bluetooth" : Hidpp::receiverName(productId);

    const auto status = device->open();
    if (!status.ok()) {
        const auto access = hid_->listenEventAccess();
        Diag::log([&] {
            const std::string suffix =
                bluetooth ? fmt::format(" ({}, Input Monitoring {})", transport, platform::describe(access)) : "";
            return fmt::format("mouse: {} {:04x}: OPEN FAILED 0x{:08X}{}", name, productId, status.code, suffix);
        });
        // Access is requested only while it is still unknown. The device counts as passed over
        // either way, and matched() tries it again only after it has been removed and reported
        // anew.
        if (bluetooth && access == platform::ListenEventAccess::unknown) (void)hid_->requestListenEventAccess();
        passedOver_.push_back(device);
        return;
    }

    // The instance number is picked before this channel joins channels_, so the channel does not
    // count itself.
    auto channel = std::make_shared<HidppChannel>(
        device, LogitechReceiver{productId, name, bluetooth, freeInstance(productId, bluetooth),
                                 properties.systemSetsWheelMode}, clock_);
    // The channel stores these callbacks, so a strong pointer to itself in one of them would be a
    // cycle that never frees it.
    std::weak_ptr<MouseService> weakService = weak_from_this();
    std::weak_ptr<HidppChannel> weakChannel = channel;
    channel->onConnectionChange = [weakService, weakChannel](Byte index) {
        if (auto service = weakService.lock()) service->connectionChanged(weakChannel, index);
    };
    // handleEvent only compares this address with the channels in controls_ and never dereferences
    // it, so a raw pointer is enough.
    const HidppChannel* identity = channel.get();
    channel->onEvent = [weakService, identity](const Hidpp::Bytes& report) {
        if (auto service = weakService.lock()) service->handleEvent(identity, report);
    };
    // Reports are connected last, once both handlers are set, so that the first one already finds
    // them.
    channel->setInputReports(device->onInputReport(
        HidppChannel::inputBufferLength, [weakChannel](std::uint32_t reportId, std::span<const std::uint8_t> report) {
            if (auto target = weakChannel.lock()) target->received(report, reportId);
        }));
    {
        std::lock_guard lock(gate);
        channels_.push_back(channel);
    }
    Diag::log([&] {
        const std::string suffix =
            bluetooth ? fmt::format(" ({}, {}, usages {})", properties.product.value_or("?"), transport,
                                    Hidpp::describeUsages(usages))
                      : "";
        return fmt::format("mouse: {} {:04x} opened{}", name, productId, suffix);
    });
    requestRefresh();
}

// Gives the lowest free number from 1 up, counted per product id and connection kind: with 1 and 3
// taken the result is 2. The lock is released before the caller adds its channel, so two
// overlapping calls could get the same number; matched() must run one at a time.
int MouseService::freeInstance(std::int64_t productId, bool bluetooth) {
    std::lock_guard lock(gate);
    std::set<int> taken;
    for (const auto& channel : channels_) {
        const auto& receiver = channel->receiver();
        if (receiver.productId == productId && receiver.bluetooth == bluetooth) taken.insert(receiver.instance);
    }
    int instance = 1;
    while (taken.contains(instance)) ++instance;
    return instance;
}

// Forgetting a passed-over device lets matched() try it afresh if it returns. Channels are taken
// out under gate and shut down after it is released.
void MouseService::removed(const std::shared_ptr<platform::HidDevice>& device) {
    std::erase(passedOver_, device);
    std::vector<Channel> taken;
    {
        std::lock_guard lock(gate);
        for (auto it = channels_.begin(); it != channels_.end();) {
            if ((*it)->device() == device) {
                taken.push_back(*it);
                it = channels_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& channel : taken) {
        channel->invalidate();
        channel->endInputReports();
        Diag::log([&] {
            return fmt::format("mouse: {} {:04x} closed", channel->receiver().name, channel->receiver().productId);
        });
    }
    // A device that was passed over had no channel, so its going changes nothing for a refresh.
    if (!taken.empty()) requestRefresh();
}

// The temporary from lock() lives until markStale returns, so the raw pointer stays valid; an
// expired channel gives null, which markStale ignores. Marking comes before the delay, so a sync
// pass already running sees staleMarks change and leaves the entry stale for the next one.
void MouseService::connectionChanged(const std::weak_ptr<HidppChannel>& channel, Byte device) {
    markStale(channel.lock().get(), device);
    // The mouse needs a moment after it reconnects before it answers.
    requestRefreshAfter(refreshDelay);
}

void MouseService::requestRefreshAfter(platform::Duration delay) {
    std::weak_ptr<MouseService> weak = weak_from_this();
    after(delay, [weak] {
        if (auto service = weak.lock()) service->requestRefresh();
    });
}

void MouseService::requestWheelCheckAfter(platform::Duration delay) {
    std::weak_ptr<MouseService> weak = weak_from_this();
    after(delay, [weak] {
        auto service = weak.lock();
        if (!service) return;
        {
            // The flag is set before the signal, so the thread that wakes finds it.
            std::lock_guard lock(service->gate);
            service->wheelCheckRequested = true;
        }
        service->wake->signal();
    });
}

// Without a run loop, as before runHid has stored one, the callback is dropped and never fires.
// The deadline uses the clock the loop was created with, so both measure the same time.
void MouseService::after(platform::Duration delay, std::move_only_function<void()> fire) {
    std::shared_ptr<platform::RunLoop> loop;
    {
        std::lock_guard lock(gate);
        loop = hidRunLoop_;
    }
    if (loop) (void)loop->addTimer(clock_->now() + delay, std::move(fire));
}

}  // namespace kestrilo

