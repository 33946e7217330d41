#pragma once
// One hidraw interface handed out by a HidrawManager (see HidDevice for the
// contract). Opening opens its node; output reports are single writes of the
// whole report; input reports are reads of up to 64 bytes, watched on the
// run loop the manager is scheduled on. A hang-up, EIO or ENODEV on the
// descriptor (or end of file) means the device went away: it is closed and
// its manager reports the removal.
//
// Thread-safe: the descriptor is guarded by one lock, held only for a
// single non-blocking read, write, open or close, never while a handler runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/HidDevice.h"
#include "platform/posix/hidraw/HidrawNode.h"
#include "platform/posix/hidraw/HidrawOpener.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {

class HidrawManager;

class HidrawDevice final : public HidDevice, public std::enable_shared_from_this<HidrawDevice> {
public:
    // The most a read takes: the size of the input buffer.
    static constexpr std::size_t readLength = 64;

    // `refused`: told when an open fails for the node's permissions (may be empty).
    HidrawDevice(HidrawNode node, HidrawOpener opener, std::weak_ptr<HidrawManager> manager,
                 HidrawRefused refused = {});
    ~HidrawDevice() override;

    [[nodiscard]] HidDeviceProperties properties() const override { return node_.properties; }
    [[nodiscard]] HidStatus open() override;
    void close() override;
    [[nodiscard]] HidStatus setOutputReport(std::uint32_t reportId, std::span<const std::uint8_t> report) override;
    [[nodiscard]] Subscription onInputReport(std::size_t bufferLength, InputReportHandler handler) override;

    [[nodiscard]] const HidrawNode& node() const { return node_; }

    // For the manager.
    // The last open() failed: a change of the node's permissions is worth
    // reporting the device again.
    [[nodiscard]] bool lastOpenFailed() const;
    // Gone from the system: closes the descriptor; open() fails with ENODEV.
    void markRemoved();
    // Watches the descriptor on `loop` (none: stops watching).
    void attach(const std::shared_ptr<RunLoop>& loop);

private:
    struct Handler {
        std::size_t length;
        InputReportHandler handler;
        std::atomic<bool> active{true};
        Handler(std::size_t l, InputReportHandler h) : length(l), handler(std::move(h)) {}
    };

    void readable(short revents);
    void deliver(std::span<const std::uint8_t> report);
    void gone();
    void closeLocked();

    const HidrawNode node_;
    const HidrawOpener opener_;
    const std::weak_ptr<HidrawManager> manager_;
    const HidrawRefused refused_;

    mutable std::mutex mutex_;
    int fd_ = -1;
    bool removed_ = false;
    bool lastOpenFailed_ = false;
    Subscription watch_;
    // Replaced whole on every change, never edited in place: a report takes
    // the list it finds under the lock and calls it outside, without a copy.
    using Handlers = std::vector<std::shared_ptr<Handler>>;
    std::shared_ptr<const Handlers> handlers_ = std::make_shared<const Handlers>();
};

}  // namespace kestrilo::platform
