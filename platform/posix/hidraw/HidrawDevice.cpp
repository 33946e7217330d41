/*
 * Runs one hidraw descriptor from opening to removal. Once open() has a descriptor, attach() lets
 * the loop call readable(), which reads reports and hands them to deliver() for the handlers. A
 * loss noticed by a read goes through gone(), which tells the manager; a loss noticed by the
 * manager comes in through markRemoved(), which does not report back. The manager may hold its own
 * lock while taking this one, so mutex_ must be released before calling into the manager.
 */
#include "platform/posix/hidraw/HidrawDevice.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/posix/hidraw/HidrawManager.h"

namespace kestrilo::platform {
namespace {

// Reads taken in one turn of the loop, so that a chatty device cannot starve
// the loop's other work.
constexpr int kReadsPerTurn = 32;

}  // namespace

HidrawDevice::HidrawDevice(HidrawNode node, HidrawOpener opener, std::weak_ptr<HidrawManager> manager,
                           HidrawRefused refused)
    : node_(std::move(node)), opener_(std::move(opener)), manager_(std::move(manager)), refused_(std::move(refused)) {}

HidrawDevice::~HidrawDevice() {
    std::lock_guard lock(mutex_);
    closeLocked();
}

HidStatus HidrawDevice::open() {
    int failure = 0;
    {
        std::lock_guard lock(mutex_);
        // Removal is final: nothing resets removed_, and a node that returns gets a new object.
        if (removed_) return HidStatus::fromErrno(ENODEV);
        if (fd_ >= 0) return HidStatus::success();
        // The opener gives a descriptor or a negated errno value, so -EACCES becomes a failure of
        // EACCES below.
        const int fd = opener_ ? opener_(node_.devicePath, hidrawOpenFlags) : -ENOENT;
        if (fd < 0) {
            lastOpenFailed_ = true;
            failure = -fd;
        } else {
            fd_ = fd;
            lastOpenFailed_ = false;
        }
    }
    if (failure != 0) {
        // Called without the lock, so the callback may use this device.
        if ((failure == EACCES || failure == EPERM) && refused_) refused_(node_, failure);
        return HidStatus::fromErrno(failure);
    }
    // attach() takes mutex_ itself, so this must stay outside the block above. Without a scheduled
    // loop the descriptor is open but unwatched until the manager attaches one.
    if (auto manager = manager_.lock()) attach(manager->scheduledLoop());
    return HidStatus::success();
}

void HidrawDevice::close() {
    std::lock_guard lock(mutex_);
    closeLocked();
}

// The caller holds mutex_. The watch ends before the close, because the descriptor number may be
// reused at once.
void HidrawDevice::closeLocked() {
    watch_.cancel();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HidrawDevice::lastOpenFailed() const {
    std::lock_guard lock(mutex_);
    return lastOpenFailed_ && fd_ < 0;
}

void HidrawDevice::markRemoved() {
    std::lock_guard lock(mutex_);
    removed_ = true;
    closeLocked();
}

void HidrawDevice::attach(const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard lock(mutex_);
    watch_.cancel();
    if (!loop || fd_ < 0) return;
    // The device owns the watch, so a strong reference in its callback would keep the device alive
    // through itself.
    std::weak_ptr<HidrawDevice> weak = weak_from_this();
    watch_ = loop->watch(fd_, POLLIN, [weak](short revents) {
        if (auto self = weak.lock()) self->readable(revents);
    });
}

HidStatus HidrawDevice::setOutputReport(std::uint32_t, std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    if (removed_) return HidStatus::fromErrno(ENODEV);
    if (fd_ < 0) return HidStatus::fromErrno(EBADF);
    for (;;) {
        ssize_t written = ::write(fd_, report.data(), report.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return HidStatus::fromErrno(errno);
        // The rest is not sent in a second write, since that would go out as a report of its own.
        if (static_cast<std::size_t>(written) != report.size()) return HidStatus::fromErrno(EIO);
        return HidStatus::success();
    }
}

Subscription HidrawDevice::onInputReport(std::size_t bufferLength, InputReportHandler handler) {
    auto entry = std::make_shared<Handler>(bufferLength, std::move(handler));
    {
        std::lock_guard lock(mutex_);
        // A new list is swapped in, so a delivery in progress keeps iterating over its old one.
        auto next = std::make_shared<Handlers>(*handlers_);
        next->push_back(entry);
        handlers_ = std::move(next);
    }
    return Subscription([weak = weak_from_this(), entry] {
        // Cleared first: a delivery that still holds the old list then skips this entry.
        entry->active.store(false);
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            auto next = std::make_shared<Handlers>(*self->handlers_);
            std::erase(*next, entry);
            self->handlers_ = std::move(next);
        }
    });
}

void HidrawDevice::readable(short revents) {
    std::array<std::uint8_t, readLength> buffer{};
    for (int i = 0; i < kReadsPerTurn; ++i) {
        ssize_t got;
        int error = 0;
        {
            std::lock_guard lock(mutex_);
            // Checked before each read, because a handler may have closed the device after the
            // previous report.
            if (fd_ < 0) return;
            do {
                got = ::read(fd_, buffer.data(), buffer.size());
            } while (got < 0 && errno == EINTR);
            // Saved under the lock, before other calls can change errno.
            if (got < 0) error = errno;
        }
        if (got > 0) {
            deliver(std::span(buffer.data(), static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            // Drained. A hang-up with nothing left to read is the end.
            if (revents & (POLLHUP | POLLERR)) gone();
            return;
        }
        // End of file, EIO, ENODEV or any other failure of a read.
        gone();
        return;
    }
}

void HidrawDevice::deliver(std::span<const std::uint8_t> report) {
    std::shared_ptr<const Handlers> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    // With numbered reports the first byte is the id and also stays in the data: 11 FF 00 gives id
    // 0x11 and all three bytes.
    const std::uint32_t reportId = node_.numberedReports && !report.empty() ? report[0] : 0;
    for (const auto& entry : *handlers) {
        if (!entry->active.load()) continue;
        // A handler registered with length 20 gets the first 20 bytes of a 64-byte report.
        entry->handler(reportId, report.first(std::min(entry->length, report.size())));
    }
}

void HidrawDevice::gone() {
    {
        std::lock_guard lock(mutex_);
        // Whichever of gone() and markRemoved() comes first wins, so the manager is not told of a
        // removal it already knows.
        if (removed_) return;
        removed_ = true;
        closeLocked();
    }
    // Outside the lock: deviceGone() takes the manager's lock, and a rescan holds that one while
    // calling markRemoved(). The opposite order here could deadlock.
    if (auto manager = manager_.lock()) manager->deviceGone(shared_from_this());
}

}  // namespace kestrilo::platform
