#pragma once
// A HID device handle of the simulated desktop: one plugged-in interface as
// one manager hands it out. Its state is guarded by the SimHid's lock.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/HidDevice.h"

namespace kestrilo::platform::sim {

class SimHid;
class SimHidManager;

class SimHidDevice final : public HidDevice, public std::enable_shared_from_this<SimHidDevice> {
public:
    SimHidDevice(std::weak_ptr<SimHid> world, std::weak_ptr<SimHidManager> manager, std::string key,
                 std::uint64_t generation, HidDeviceProperties properties)
        : world_(std::move(world)),
          manager_(std::move(manager)),
          key_(std::move(key)),
          generation_(generation),
          properties_(std::move(properties)) {}

    [[nodiscard]] HidDeviceProperties properties() const override { return properties_; }
    [[nodiscard]] HidStatus open() override;
    void close() override;
    [[nodiscard]] HidStatus setOutputReport(std::uint32_t reportId, std::span<const std::uint8_t> report) override;
    [[nodiscard]] Subscription onInputReport(std::size_t bufferLength, InputReportHandler handler) override;

    // The key of the interface behind it.
    [[nodiscard]] const std::string& key() const { return key_; }

private:
    friend class SimHid;
    struct Handler {
        Handler(std::size_t length, InputReportHandler c) : bufferLength(length), call(std::move(c)) {}
        std::size_t bufferLength;
        InputReportHandler call;
        std::atomic<bool> active{true};
    };

    const std::weak_ptr<SimHid> world_;
    const std::weak_ptr<SimHidManager> manager_;
    const std::string key_;
    const std::uint64_t generation_;
    const HidDeviceProperties properties_;
    bool open_ = false;
    bool removed_ = false;
    // Replaced whole on every change, never edited in place: a delivery
    // takes the list it finds under the lock and calls it outside, so a
    // report costs no copy of the list.
    using Handlers = std::vector<std::shared_ptr<Handler>>;
    std::shared_ptr<const Handlers> handlers_ = std::make_shared<const Handlers>();
};

}  // namespace kestrilo::platform::sim
