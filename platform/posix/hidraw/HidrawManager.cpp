/*
 * Keeps a table of the matching hidraw nodes in step with the system and reports what comes and
 * goes. Folder events, new criteria, scheduling and devices() lead to rescanLocked(), which
 * compares a fresh scan with the table, and then to announce(), which reports the differences on
 * the scheduled loop. tracked_ finds devices by identity, order_ keeps their order of arrival,
 * dead_ names failed ones that are still listed, and pendingRemovals_ waits for the next
 * announcement. mutex_ guards them all and is released before subscribers are called.
 */
#include "platform/posix/hidraw/HidrawManager.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/posix/hidraw/HidrawScan.h"

namespace kestrilo::platform {
namespace {

constexpr std::string_view kNodePrefix = "hidraw";
// IN_ATTRIB is there for permission changes, which can make a node openable that was refused
// before.
constexpr std::uint32_t kDevEvents = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM;

}  // namespace

std::shared_ptr<HidrawManager> HidrawManager::create(std::filesystem::path sysRoot, std::filesystem::path devRoot,
                                                     HidrawOpener opener, HidrawRefused refused) {
    // Shared ownership is required: the callbacks hold weak_from_this(), which is empty for an
    // object without a shared_ptr.
    return std::shared_ptr<HidrawManager>(
        new HidrawManager(std::move(sysRoot), std::move(devRoot), std::move(opener), std::move(refused)));
}

HidrawManager::HidrawManager(std::filesystem::path sysRoot, std::filesystem::path devRoot, HidrawOpener opener,
                             HidrawRefused refused)
    : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)), opener_(std::move(opener)),
      refused_(std::move(refused)) {}

HidrawManager::~HidrawManager() {
    std::lock_guard lock(mutex_);
    inotifyWatch_.cancel();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    // Devices may outlive the manager in other hands, so their watches are stopped here.
    for (auto& [identity, tracked] : tracked_) tracked.device->attach(nullptr);
}

void HidrawManager::setMatching(std::vector<HidMatching> criteria) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        matching_ = std::move(criteria);
        loop = loop_;
    }
    // The rescan runs on the loop, where its results can be announced. Without a loop the criteria
    // wait for the next scan.
    if (loop) loop->perform([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->refresh();
    });
}

Subscription HidrawManager::onMatched(DeviceHandler handler) {
    return matched_.add([handler = std::move(handler)](const std::shared_ptr<HidDevice>& d) { handler(d); });
}

Subscription HidrawManager::onRemoved(DeviceHandler handler) {
    return removed_.add([handler = std::move(handler)](const std::shared_ptr<HidDevice>& d) { handler(d); });
}

void HidrawManager::schedule(std::shared_ptr<RunLoop> loop) {
    if (!loop) return unschedule();
    std::vector<std::shared_ptr<HidrawDevice>> devices;
    {
        std::lock_guard lock(mutex_);
        if (loop_ == loop) return;
        loop_ = loop;
        // The watch is set before the first scan is queued, so a node that appears in between is
        // not missed.
        watchDevFolder(loop);
        for (auto& [identity, tracked] : tracked_) devices.push_back(tracked.device);
    }
    // Open devices move to the new loop; closed ones ignore this and attach themselves in open().
    for (auto& device : devices) device->attach(loop);
    loop->perform([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->refresh();
    });
}

// The table and the inotify descriptor are kept for a later schedule(). Unreported changes wait as
// well, since announce() does nothing without a loop.
void HidrawManager::unschedule() {
    std::vector<std::shared_ptr<HidrawDevice>> devices;
    {
        std::lock_guard lock(mutex_);
        loop_.reset();
        inotifyWatch_.cancel();
        for (auto& [identity, tracked] : tracked_) devices.push_back(tracked.device);
    }
    for (auto& device : devices) device->attach(nullptr);
}

std::vector<std::shared_ptr<HidDevice>> HidrawManager::devices() {
    std::vector<std::shared_ptr<HidDevice>> present;
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        // Scans on the calling thread, so the result may hold devices that subscribers have not
        // been told of yet.
        rescanLocked();
        for (const auto& identity : order_) present.push_back(tracked_.at(identity).device);
        loop = loop_;
    }
    // What the scan found is reported on the loop, as any arrival is.
    if (loop) loop->perform([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->announce();
    });
    return present;
}

std::shared_ptr<RunLoop> HidrawManager::scheduledLoop() const {
    std::lock_guard lock(mutex_);
    return loop_;
}

void HidrawManager::deviceGone(const std::shared_ptr<HidrawDevice>& device) {
    {
        std::lock_guard lock(mutex_);
        const auto& identity = device->node().identity;
        auto found = tracked_.find(identity);
        // The object is compared too, because a newer device may have taken over the identity.
        if (found == tracked_.end() || found->second.device != device) return;
        // Still listed until the system takes the entry away: not a new device.
        dead_.insert(identity);
        // A device that was never announced leaves silently.
        if (found->second.announced) pendingRemovals_.push_back(device);
        tracked_.erase(found);
        std::erase(order_, identity);
    }
    // Reports at once when called on the loop; elsewhere the removal stays pending until an
    // announcement there.
    announce();
}

// The caller holds mutex_. An inotify descriptor from an earlier schedule is reused and only its
// watch moves to the new loop.
void HidrawManager::watchDevFolder(const std::shared_ptr<RunLoop>& loop) {
    inotifyWatch_.cancel();
    if (inotifyFd_ < 0) {
        inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd_ < 0) return;
        if (::inotify_add_watch(inotifyFd_, devRoot_.c_str(), kDevEvents) < 0) {
            // Without the folder nothing arrives; a scan at schedule still finds what is there.
            ::close(inotifyFd_);
            inotifyFd_ = -1;
            return;
        }
    }
    inotifyWatch_ = loop->watch(inotifyFd_, POLLIN, [weak = weak_from_this()](short) {
        if (auto self = weak.lock()) self->inotifyReadable();
    });
}

void HidrawManager::inotifyReadable() {
    bool changed = false;
    std::set<std::string> again;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        ssize_t got;
        {
            std::lock_guard lock(mutex_);
            if (inotifyFd_ < 0) return;
            got = ::read(inotifyFd_, buffer.data(), buffer.size());
        }
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Records vary in length: a 16-byte header with a 16-byte name field puts the next one 32
        // bytes on.
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            std::string_view name;
            if (event.len > 0 && at + sizeof(inotify_event) + event.len <= static_cast<std::size_t>(got)) {
                const char* text = buffer.data() + at + sizeof(inotify_event);
                // The name field is padded with NULs, so event.len is not the length of the name.
                name = std::string_view(text, ::strnlen(text, event.len));
            }
            at += sizeof(inotify_event) + event.len;
            // Events were lost, so only a full scan can tell what changed. This event has no name
            // and must be handled before the prefix test.
            if (event.mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            if (!name.starts_with(kNodePrefix)) continue;
            changed = true;
            if (event.mask & IN_ATTRIB) again.emplace(name);
        }
    }
    // One rescan covers the whole batch of events.
    if (changed) refresh(again);
}

void HidrawManager::refresh(const std::set<std::string>& again) {
    {
        std::lock_guard lock(mutex_);
        rescanLocked(again);
    }
    announce();
}

bool HidrawManager::matchesLocked(const HidDeviceProperties& properties) const {
    // With no criteria set, nothing matches.
    return std::ranges::any_of(matching_, [&](const HidMatching& m) { return m.matches(properties); });
}

// The caller holds mutex_ and calls announce() after releasing it. Old entries are dropped before
// nodes are added, so a device dropped for a retry is created anew in the same pass.
void HidrawManager::rescanLocked(const std::set<std::string>& again) {
    auto nodes = HidrawScan::scan(sysRoot_, devRoot_);
    std::set<std::string> present;
    for (const auto& node : nodes) present.insert(node.identity);

    // Takes the device's lock inside the manager's, the order the other paths must respect.
    auto drop = [&](const std::string& identity) {
        auto found = tracked_.find(identity);
        found->second.device->markRemoved();
        if (found->second.announced) pendingRemovals_.push_back(found->second.device);
        tracked_.erase(found);
        std::erase(order_, identity);
    };
    // Iterates over a copy, because drop() erases from order_.
    for (const auto& identity : std::vector<std::string>(order_)) {
        const auto& tracked = tracked_.at(identity);
        const bool listed = present.contains(identity);
        const bool stillMatches = matchesLocked(tracked.device->properties());
        // A device that was reported but failed to open is replaced once its node's attributes
        // change. Subscribers then see a removal and an arrival, and can try to open it again.
        const bool retry = again.contains(tracked.device->node().name) && tracked.announced &&
                           tracked.device->lastOpenFailed();
        if (!listed || !stillMatches || retry) drop(identity);
    }
    // Once the system no longer lists a dead identity it is forgotten, so the same device plugged
    // in again counts as new.
    std::erase_if(dead_, [&](const std::string& identity) { return !present.contains(identity); });

    for (auto& node : nodes) {
        if (tracked_.contains(node.identity) || dead_.contains(node.identity)) continue;
        // The receiver's own node already carries everything of the devices
        // paired to it; the nodes its driver made for them are left alone.
        if (node.pairedDevice) continue;
        if (!matchesLocked(node.properties)) continue;
        // Copied before the node is moved into the device.
        auto identity = node.identity;
        auto device = std::make_shared<HidrawDevice>(std::move(node), opener_, weak_from_this(), refused_);
        tracked_.emplace(identity, Tracked{std::move(device), false});
        order_.push_back(identity);
    }
}

void HidrawManager::announce() {
    std::vector<std::shared_ptr<HidrawDevice>> removals;
    std::vector<std::shared_ptr<HidrawDevice>> arrivals;
    {
        std::lock_guard lock(mutex_);
        // On another thread nothing is taken, so the changes stay for a later call on the loop.
        if (!loop_ || !loop_->isCurrent()) return;
        removals.swap(pendingRemovals_);
        for (const auto& identity : order_) {
            auto& tracked = tracked_.at(identity);
            if (tracked.announced) continue;
            // Set before subscribers run, so an announcement started from a handler does not
            // report the device twice.
            tracked.announced = true;
            arrivals.push_back(tracked.device);
        }
    }
    // Removals go first: for a replaced device, the old object must be gone before the new one
    // with the same identity arrives.
    for (const auto& device : removals) removed_.notify(device);
    for (const auto& device : arrivals) matched_.notify(device);
}

}  // namespace kestrilo::platform
