#include "platform/sim/SimHidraw.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>

#include "platform/runtime/Thread.h"

namespace kestrilo::platform {
namespace {

constexpr std::uint32_t kBusUsb = 0x0003;
constexpr std::uint32_t kBusBluetooth = 0x0005;
constexpr std::uint32_t kBusVirtual = 0x0006;
constexpr std::uint8_t kFirstReportId = 0x10;
// What the virtual device hands over of one input report: more than hidraw reads.
constexpr std::size_t kInputLength = 4096;

std::uint32_t busOf(const std::optional<std::string>& transport) {
    if (transport == "USB") return kBusUsb;
    if (transport && transport->starts_with("Bluetooth")) return kBusBluetooth;
    return kBusVirtual;
}

std::string hex(std::uint64_t value, int digits) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%0*llX", digits, static_cast<unsigned long long>(value));
    return text.data();
}

// A descriptor with one numbered top-level application collection per usage pair.
std::string descriptorFor(const HidDeviceProperties& properties) {
    std::string bytes;
    auto put = [&](std::initializer_list<std::uint32_t> values) {
        for (auto v : values) bytes.push_back(static_cast<char>(v & 0xFF));
    };
    std::uint8_t reportId = kFirstReportId;
    for (const auto& pair : properties.usagePairs.value_or(std::vector<HidUsagePair>{})) {
        const auto page = static_cast<std::uint32_t>(pair.usagePage.value_or(0));
        const auto usage = static_cast<std::uint32_t>(pair.usage.value_or(0));
        put({0x06, page, page >> 8});    // Usage Page (2 bytes)
        put({0x0A, usage, usage >> 8});  // Usage (2 bytes)
        put({0xA1, 0x01});               // Collection (Application)
        put({0x85, reportId++});         // Report ID
        put({0xC0});                     // End Collection
    }
    return bytes;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

std::shared_ptr<SimHidraw> SimHidraw::create(std::shared_ptr<sim::SimHid> hid, std::filesystem::path root,
                                             std::shared_ptr<Clock> clock) {
    std::shared_ptr<SimHidraw> mirror(new SimHidraw(std::move(hid), std::move(root), std::move(clock)));
    mirror->start();
    return mirror;
}

SimHidraw::SimHidraw(std::shared_ptr<sim::SimHid> hid, std::filesystem::path root, std::shared_ptr<Clock> clock)
    : hid_(std::move(hid)), root_(std::move(root)), loop_(RunLoop::create("Kestrilo hidraw sim", std::move(clock))) {}

void SimHidraw::start() {
    std::error_code ignored;
    std::filesystem::create_directories(sysRoot() / "class" / "hidraw", ignored);
    std::filesystem::create_directories(devRoot(), ignored);
    thread_ = Thread::start("Kestrilo hidraw sim", QualityOfService::standard, [loop = loop_] { loop->run(); });
    manager_ = hid_->createManager();
    manager_->setMatching({HidMatching{}});
    std::weak_ptr<SimHidraw> weak = weak_from_this();
    matched_ = manager_->onMatched([weak](const std::shared_ptr<HidDevice>& device) {
        if (auto self = weak.lock()) self->arrived(device);
    });
    removed_ = manager_->onRemoved([weak](const std::shared_ptr<HidDevice>& device) {
        if (auto self = weak.lock()) self->left(device);
    });
    manager_->schedule(loop_);
    flush();
}

SimHidraw::~SimHidraw() {
    matched_.cancel();
    removed_.cancel();
    if (manager_) manager_->unschedule();
    loop_->stop();
    if (thread_.joinable()) {
        if (loop_->isCurrent()) {
            // The last owner let go while a far end's callback held the
            // mirror: the loop ends by itself once that callback returns.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    std::lock_guard lock(mutex_);
    for (auto& [node, entry] : entries_) {
        entry.input.cancel();
        for (auto& end : std::vector(entry.ends)) closeEnd(entry, end);
    }
}

void SimHidraw::hop() {
    std::promise<void> ran;
    auto done = ran.get_future();
    if (!loop_->perform([&ran] { ran.set_value(); })) return;
    done.wait();
}

void SimHidraw::flush() {
    assert(!loop_->isCurrent());
    // A hop lets the loop poll the far ends that were readable before it;
    // the next runs the device's answers queued meanwhile, the last what
    // those answers set going.
    for (int i = 0; i < 3; ++i) hop();
}

std::size_t SimHidraw::openPairs(const std::string& node) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(node);
    return found == entries_.end() ? 0 : found->second.ends.size();
}

void SimHidraw::arrived(const std::shared_ptr<HidDevice>& device) {
    std::lock_guard lock(mutex_);
    for (const auto& [node, entry] : entries_) {
        if (entry.device == device) return;
    }
    // The lowest free number, as the kernel hands them out.
    unsigned number = 0;
    while (entries_.contains("hidraw" + std::to_string(number))) ++number;
    const std::string node = "hidraw" + std::to_string(number);

    const auto properties = device->properties();
    const std::uint32_t bus = busOf(properties.transport);
    const auto vendor = static_cast<std::uint64_t>(properties.vendorId.value_or(0));
    const auto product = static_cast<std::uint64_t>(properties.productId.value_or(0));
    const std::string hidName = hex(bus, 4) + ":" + hex(vendor, 4) + ":" + hex(product, 4) + "." +
                                hex(nextSequence_++, 4);
    const auto hidFolder = sysRoot() / "devices" / "virtual" / "misc" / "uhid" / hidName;
    const auto interfaceFolder = hidFolder / "hidraw" / node;

    std::error_code ignored;
    std::filesystem::create_directories(interfaceFolder, ignored);
    std::string uevent = "HID_ID=" + hex(bus, 4) + ":" + hex(vendor, 8) + ":" + hex(product, 8) + "\n";
    if (properties.product) uevent += "HID_NAME=" + *properties.product + "\n";
    uevent += "HID_UNIQ=\nMODALIAS=hid:b" + hex(bus, 4) + "g0000v" + hex(vendor, 8) + "p" + hex(product, 8) + "\n";
    writeText(hidFolder / "uevent", uevent);
    writeText(hidFolder / "report_descriptor", descriptorFor(properties));
    std::filesystem::create_directory_symlink("../..", interfaceFolder / "device", ignored);
    std::filesystem::create_directory_symlink(
        std::filesystem::path("../../devices/virtual/misc/uhid") / hidName / "hidraw" / node,
        sysRoot() / "class" / "hidraw" / node, ignored);
    // The node last: that is what announces the device.
    writeText(devRoot() / node, "");

    entries_.emplace(node, Entry{node, hidFolder, device, {}, {}});
}

void SimHidraw::left(const std::shared_ptr<HidDevice>& device) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.device != device) continue;
        auto& entry = it->second;
        std::error_code ignored;
        std::filesystem::remove(devRoot() / entry.node, ignored);
        std::filesystem::remove(sysRoot() / "class" / "hidraw" / entry.node, ignored);
        std::filesystem::remove_all(entry.hidFolder, ignored);
        entry.input.cancel();
        for (auto& end : std::vector(entry.ends)) closeEnd(entry, end);
        entries_.erase(it);
        return;
    }
}

int SimHidraw::open(const std::filesystem::path& node, int flags) {
    std::shared_ptr<HidDevice> device;
    const std::string name = node.filename().string();
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(name);
        if (found == entries_.end() || node.parent_path() != devRoot()) return -ENOENT;
        device = found->second.device;
    }
    if (auto status = device->open(); !status.ok()) return -static_cast<int>(status.code);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return -errno;
    if (!(flags & O_NONBLOCK)) ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);

    std::lock_guard lock(mutex_);
    auto found = entries_.find(name);
    if (found == entries_.end() || found->second.device != device) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -ENODEV;
    }
    auto& entry = found->second;
    auto end = std::make_shared<FarEnd>();
    end->fd = fds[1];
    std::weak_ptr<SimHidraw> weak = weak_from_this();
    std::weak_ptr<FarEnd> weakEnd = end;
    end->watch = loop_->watch(end->fd, POLLIN, [weak, name, weakEnd](short revents) {
        auto self = weak.lock();
        auto far = weakEnd.lock();
        if (self && far) self->farReadable(name, far, revents);
    });
    if (entry.ends.empty()) {
        entry.input = device->onInputReport(kInputLength, [weak, name](std::uint32_t reportId,
                                                                          std::span<const std::uint8_t> report) {
            if (auto self = weak.lock()) self->fromDevice(name, reportId, report);
        });
    }
    entry.ends.push_back(std::move(end));
    return fds[0];
}

void SimHidraw::closeEnd(Entry& entry, const std::shared_ptr<FarEnd>& end) {
    end->watch.cancel();
    if (end->fd >= 0) ::close(end->fd);
    end->fd = -1;
    std::erase(entry.ends, end);
    if (entry.ends.empty()) {
        entry.input.cancel();
        entry.device->close();
    }
}

void SimHidraw::farReadable(const std::string& node, const std::shared_ptr<FarEnd>& end, short revents) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        std::shared_ptr<HidDevice> device;
        ssize_t got;
        {
            std::lock_guard lock(mutex_);
            auto found = entries_.find(node);
            if (found == entries_.end() || end->fd < 0) return;
            do {
                got = ::recv(end->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            } while (got < 0 && errno == EINTR);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (revents & (POLLHUP | POLLERR)) closeEnd(found->second, end);
                return;
            }
            if (got <= 0) {
                // The near end was closed.
                closeEnd(found->second, end);
                return;
            }
            device = found->second.device;
        }
        const auto report = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got));
        (void)device->setOutputReport(report[0], report);
    }
}

void SimHidraw::fromDevice(const std::string& node, std::uint32_t reportId, std::span<const std::uint8_t> report) {
    std::vector<std::uint8_t> bytes;
    // hidraw always hands numbered reports out with their id in front.
    if (reportId != 0 && (report.empty() || report[0] != reportId)) bytes.push_back(static_cast<std::uint8_t>(reportId));
    bytes.insert(bytes.end(), report.begin(), report.end());
    std::lock_guard lock(mutex_);
    auto found = entries_.find(node);
    if (found == entries_.end()) return;
    for (const auto& end : found->second.ends) {
        if (end->fd >= 0) (void)::send(end->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

}  // namespace kestrilo::platform
