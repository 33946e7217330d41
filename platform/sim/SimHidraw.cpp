/*
 * Mirrors simulated HID devices as a sysfs-like folder tree and empty node files, with socket
 * pairs taking the place of opened nodes. Arrivals and removals are handled on a private run loop
 * and add or drop entries. open gives the caller one socket end; reports then flow from device to
 * sockets through fromDevice and back through farReadable. With the Logitech option on, a receiver
 * is also kept open and split into child nodes, and a driver's wheel requests are imitated. mutex_
 * guards the entries and is released before output reports are sent.
 */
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
#include "platform/sim/hid/SimHidDevice.h"

namespace kestrilo::platform {
namespace {

constexpr std::uint32_t kBusUsb = 0x0003;
constexpr std::uint32_t kBusBluetooth = 0x0005;
constexpr std::uint32_t kBusVirtual = 0x0006;
constexpr std::uint8_t kFirstReportId = 0x10;
// What the virtual device hands over of one input report: more than hidraw reads.
constexpr std::size_t kInputLength = 4096;

// The prefix test also accepts longer names such as "Bluetooth Low Energy". A missing or unknown
// transport counts as virtual.
std::uint32_t busOf(const std::optional<std::string>& transport) {
    if (transport == "USB") return kBusUsb;
    if (transport && transport->starts_with("Bluetooth")) return kBusBluetooth;
    return kBusVirtual;
}

// digits is a minimum width: 0x46D with 4 digits gives "046D", while a larger value is printed in
// full.
std::string hex(std::uint64_t value, int digits) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%0*llX", digits, static_cast<unsigned long long>(value));
    return text.data();
}

struct Collection {
    std::uint32_t page = 0;
    std::uint32_t usage = 0;
    std::uint8_t reportId = 0;
};

// A descriptor with one numbered top-level application collection each.
std::string descriptorOf(const std::vector<Collection>& collections) {
    std::string bytes;
    auto put = [&](std::initializer_list<std::uint32_t> values) {
        // Only the low byte of each value is kept, so callers can pass c.page and c.page >> 8
        // without masking.
        for (auto v : values) bytes.push_back(static_cast<char>(v & 0xFF));
    };
    for (const auto& c : collections) {
        // Low byte first: page 0xFF00 becomes 06 00 FF.
        put({0x06, c.page, c.page >> 8});    // Usage Page (2 bytes)
        put({0x0A, c.usage, c.usage >> 8});  // Usage (2 bytes)
        put({0xA1, 0x01});                   // Collection (Application)
        put({0x85, c.reportId});             // Report ID
        put({0xC0});                         // End Collection
    }
    return bytes;
}

// Ids count up from kFirstReportId, so two usage pairs get 0x10 and 0x11. A device without usage
// pairs gets an empty descriptor, and a missing page or usage is written as 0.
std::string descriptorFor(const HidDeviceProperties& properties) {
    std::vector<Collection> collections;
    std::uint8_t reportId = kFirstReportId;
    for (const auto& pair : properties.usagePairs.value_or(std::vector<HidUsagePair>{})) {
        collections.push_back({static_cast<std::uint32_t>(pair.usagePage.value_or(0)),
                               static_cast<std::uint32_t>(pair.usage.value_or(0)), reportId++});
    }
    return descriptorOf(collections);
}

// What Linux's Logitech drivers do, as far as a program on hidraw sees it.
namespace kernel {

constexpr std::uint32_t vendorLogitech = 0x046D;
constexpr std::uint8_t shortReport = 0x10;
constexpr std::uint8_t longReport = 0x11;
constexpr std::uint8_t veryLongReport = 0x12;
constexpr std::uint8_t connectionSubId = 0x41;
constexpr std::uint8_t linkNotEstablished = 0x40;
constexpr std::uint8_t softwareId = 0x01;  // the hidpp driver's
constexpr std::uint16_t hiResWheel = 0x2121;
constexpr std::uint8_t highResolution = 0x02;  // wheel mode: bit 1 on, not inverted, no HID++ reports
constexpr std::size_t longLength = 20;
constexpr std::uint8_t djShortReport = 0x20;

// The receivers "logitech-djreceiver" binds, by USB product id.
bool isReceiver(std::uint64_t product) {
    switch (product) {
        case 0xC52B: case 0xC532: case 0xC534: case 0xC539: case 0xC53A: case 0xC53D: case 0xC53F:
        case 0xC545: case 0xC547: case 0xC548: case 0xC54D:
            return true;
        default:
            return false;
    }
}

// The two-byte minimum lets callers use report[1], the device index, without a check of their own.
bool isHidpp(std::span<const std::uint8_t> report) {
    return report.size() >= 2 && (report[0] == shortReport || report[0] == longReport || report[0] == veryLongReport);
}

// The collections the receiver's driver gives a paired device: its own, then HID++'s.
std::vector<Collection> pairedCollections(bool keyboard) {
    std::vector<Collection> c;
    if (keyboard) {
        c.push_back({0x01, 0x06, 0x01});
    } else {
        c.push_back({0x01, 0x02, 0x02});
    }
    c.push_back({0xFF00, 0x01, shortReport});
    c.push_back({0xFF00, 0x02, longReport});
    c.push_back({0xFF00, 0x04, djShortReport});
    return c;
}

// Builds a long report padded with zeros to 20 bytes, so params may hold at most 16 bytes.
std::vector<std::uint8_t> request(std::uint8_t device, std::uint8_t featureIndex, std::uint8_t function,
                                  std::initializer_list<std::uint8_t> params) {
    std::vector<std::uint8_t> r(longLength, 0);
    r[0] = longReport;
    r[1] = device;
    r[2] = featureIndex;
    // The function sits in the high half and the sender's id in the low half: function 2 gives
    // 0x21. kernelSees recognises answers by that low half.
    r[3] = static_cast<std::uint8_t>(function << 4 | softwareId);
    std::copy(params.begin(), params.end(), r.begin() + 4);
    return r;
}

}  // namespace kernel

// Empty text still creates the file, which is how lay makes a device node.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

std::shared_ptr<SimHidraw> SimHidraw::create(std::shared_ptr<sim::SimHid> hid, std::filesystem::path root,
                                             std::shared_ptr<Clock> clock, Options options) {
    // start runs after construction because it calls weak_from_this, which needs a shared_ptr that
    // already owns the object.
    std::shared_ptr<SimHidraw> mirror(new SimHidraw(std::move(hid), std::move(root), std::move(clock), options));
    mirror->start();
    return mirror;
}

SimHidraw::SimHidraw(std::shared_ptr<sim::SimHid> hid, std::filesystem::path root, std::shared_ptr<Clock> clock,
                     Options options)
    : hid_(std::move(hid)), root_(std::move(root)), clock_(clock), options_(options),
      loop_(RunLoop::create("Kestrilo hidraw sim", std::move(clock))) {}

void SimHidraw::start() {
    std::error_code ignored;
    std::filesystem::create_directories(sysRoot() / "class" / "hidraw", ignored);
    std::filesystem::create_directories(devRoot(), ignored);
    // The thread captures the loop and not the mirror, so it does not keep the mirror alive and
    // can finish after it.
    thread_ = Thread::start("Kestrilo hidraw sim", QualityOfService::standard, [loop = loop_] { loop->run(); });
    manager_ = hid_->createManager();
    manager_->setMatching({HidMatching{}});
    // A strong pointer in these callbacks would form a cycle through the subscriptions the mirror
    // stores, and its destructor would never run.
    std::weak_ptr<SimHidraw> weak = weak_from_this();
    matched_ = manager_->onMatched([weak](const std::shared_ptr<HidDevice>& device) {
        if (auto self = weak.lock()) self->arrived(device);
    });
    removed_ = manager_->onRemoved([weak](const std::shared_ptr<HidDevice>& device) {
        if (auto self = weak.lock()) self->left(device);
    });
    // Both handlers are in place before the manager is scheduled, so an arrival delivered on the
    // loop finds its handler.
    manager_->schedule(loop_);
    // Lets arrivals already queued on the loop be laid out before create returns.
    flush();
}

SimHidraw::~SimHidraw() {
    // Subscriptions are cancelled and the loop is stopped before the entries are torn down, so
    // that loop callbacks do not work on entries being closed.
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
        // Iterates over a copy, because closeEnd erases from entry.ends.
        for (auto& end : std::vector(entry.ends)) closeEnd(entry, end);
    }
}

void SimHidraw::hop() {
    std::promise<void> ran;
    auto done = ran.get_future();
    // If the loop does not take the task, waiting would never end. Capturing the local promise by
    // reference works because this function does not return until the task has run.
    if (!loop_->perform([&ran] { ran.set_value(); })) return;
    done.wait();
}

void SimHidraw::flush() {
    // On the loop's own thread hop would wait for a task that only this thread could run.
    assert(!loop_->isCurrent());
    // A hop lets the loop poll the far ends that were readable before it;
    // the next runs the device's answers queued meanwhile, the last what
    // those answers set going.
    for (int i = 0; i < 3; ++i) hop();
}

// An unknown node counts as having no open pairs.
std::size_t SimHidraw::openPairs(const std::string& node) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(node);
    return found == entries_.end() ? 0 : found->second.ends.size();
}

// The caller must hold mutex_ and add an entry under the name before asking again, or the same
// name comes back. With hidraw0 and hidraw2 taken, the result is hidraw1.
std::string SimHidraw::freeNode() const {
    // The lowest free number, as the kernel hands them out.
    unsigned number = 0;
    while (entries_.contains("hidraw" + std::to_string(number))) ++number;
    return "hidraw" + std::to_string(number);
}

void SimHidraw::lay(const std::filesystem::path& hidFolder, const std::string& node, const std::string& uevent,
                    const std::string& descriptor) {
    const auto interfaceFolder = hidFolder / "hidraw" / node;
    std::error_code ignored;
    std::filesystem::create_directories(interfaceFolder, ignored);
    writeText(hidFolder / "uevent", uevent);
    writeText(hidFolder / "report_descriptor", descriptor);
    // The link lies in hidFolder/hidraw/node, so two steps up lead back to hidFolder.
    std::filesystem::create_directory_symlink("../..", interfaceFolder / "device", ignored);
    // This link lies in class/hidraw, so two steps up reach sysRoot(), and the rest is the path
    // from there, such as devices/.../hidraw/hidraw0.
    std::filesystem::create_directory_symlink(
        std::filesystem::path("../..") / interfaceFolder.lexically_relative(sysRoot()),
        sysRoot() / "class" / "hidraw" / node, ignored);
    // The node last: that is what announces the device.
    writeText(devRoot() / node, "");
}

void SimHidraw::arrived(const std::shared_ptr<HidDevice>& device) {
    std::vector<std::uint8_t> connected;
    std::string receiverNode;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [node, entry] : entries_) {
            // A device announced twice keeps its first node.
            if (entry.device == device) return;
        }
        const std::string node = freeNode();

        const auto properties = device->properties();
        const std::uint32_t bus = busOf(properties.transport);
        const auto vendor = static_cast<std::uint64_t>(properties.vendorId.value_or(0));
        const auto product = static_cast<std::uint64_t>(properties.productId.value_or(0));
        // Drawn for each device laid out, so two identical devices still get different folders. A
        // USB device 046D:C52B with sequence 1 is named "0003:046D:C52B.0001".
        const auto sequence = nextSequence_++;
        const std::string hidName = hex(bus, 4) + ":" + hex(vendor, 4) + ":" + hex(product, 4) + "." + hex(sequence, 4);
        const bool logitech = options_.logitechDrivers && vendor == kernel::vendorLogitech;
        const bool receiver = logitech && bus == kBusUsb && kernel::isReceiver(product);
        const bool hidppDevice = logitech && bus == kBusBluetooth;
        // A receiver under its USB interface, as the kernel places it; else a uhid device.
        const auto parent = receiver ? sysRoot() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" /
                                           ("1-" + std::to_string(sequence)) /
                                           ("1-" + std::to_string(sequence) + ":1.2")
                                     : sysRoot() / "devices" / "virtual" / "misc" / "uhid";
        const auto hidFolder = parent / hidName;
        // With logitechDrivers off no DRIVER line is written. With it on there is exactly one:
        // receiver, Bluetooth Logitech device, or generic for the rest.
        std::string uevent;
        if (receiver) uevent += "DRIVER=logitech-djreceiver\n";
        if (hidppDevice) uevent += "DRIVER=logitech-hidpp-device\n";
        if (options_.logitechDrivers && !receiver && !hidppDevice) uevent += "DRIVER=hid-generic\n";
        // The ids are wider here than in the folder name: vendor 046D appears as 0000046D.
        uevent += "HID_ID=" + hex(bus, 4) + ":" + hex(vendor, 8) + ":" + hex(product, 8) + "\n";
        if (properties.product) uevent += "HID_NAME=" + *properties.product + "\n";
        uevent += "HID_UNIQ=\nMODALIAS=hid:b" + hex(bus, 4) + "g0000v" + hex(vendor, 8) + "p" + hex(product, 8) + "\n";
        // The node file appears before its entry exists, but mutex_ is held across both, so an
        // open that reacts to the file waits and then finds the entry.
        lay(hidFolder, node, uevent, descriptorFor(properties));

        // addPaired inserts into entries_ while this reference is in use, so the container must
        // keep references valid across insertion.
        auto& entry = entries_[node];
        entry.node = node;
        entry.hidFolder = hidFolder;
        entry.device = device;
        // Other devices stay closed until a program opens their node.
        if (!receiver) return;

        // The receiver's driver keeps it open, takes every report and makes
        // a device of each paired one.
        auto simDevice = std::dynamic_pointer_cast<sim::SimHidDevice>(device);
        // The key of the simulated device is needed to ask hid_ about paired slots. If the cast or
        // the open fails, the receiver keeps its own node but gets no children.
        if (!simDevice || !device->open().ok()) return;
        // Tells open not to open the device again, and closeEnd not to close it when the last
        // program leaves.
        entry.held = true;
        entry.key = simDevice->key();
        std::weak_ptr<SimHidraw> weak = weak_from_this();
        entry.input = device->onInputReport(kInputLength, [weak, node](std::uint32_t reportId,
                                                                        std::span<const std::uint8_t> report) {
            if (auto self = weak.lock()) self->fromDevice(node, reportId, report);
        });
        // Slots are numbered 1 to 6 and empty ones are skipped. A paired device that is not
        // connected still gets a node, but no wheel request until it reports a link.
        for (std::uint8_t index = 1; index <= 6; ++index) {
            const auto mouse = hid_->mouseState(entry.key, index);
            if (!mouse) continue;
            addPaired(entry, index, mouse->productId, mouse->deviceType == 0);
            if (hid_->isConnected(entry.key, index)) connected.push_back(index);
        }
        receiverNode = node;
    }
    for (const auto index : connected) scheduleWheelMode(receiverNode, index);
}

void SimHidraw::addPaired(Entry& receiver, std::uint8_t index, std::uint16_t productId, bool keyboard) {
    // The caller holds mutex_, and the receiver must already be in entries_, or this would return
    // the receiver's own number.
    const std::string node = freeNode();
    const std::string hidName =
        hex(kBusUsb, 4) + ":" + hex(kernel::vendorLogitech, 4) + ":" + hex(productId, 4) + "." +
        hex(nextSequence_++, 4);
    // Nested in the receiver's folder, as the child hangs below its receiver in the device tree.
    const auto hidFolder = receiver.hidFolder / hidName;
    std::array<char, 16> pid{};
    // Lower case here, unlike hex: product 0x407F gives "PID:407f" in the name but 0000407F in
    // HID_ID.
    std::snprintf(pid.data(), pid.size(), "%04x", productId);
    const std::string id = hex(kBusUsb, 4) + ":" + hex(kernel::vendorLogitech, 8) + ":" + hex(productId, 8);
    lay(hidFolder, node,
        "DRIVER=logitech-hidpp-device\nHID_ID=" + id + "\nHID_NAME=Logitech Wireless " +
            (keyboard ? "Keyboard" : "Mouse") + " PID:" + pid.data() + "\nHID_UNIQ=\nMODALIAS=hid:b0003g0102v" +
            hex(kernel::vendorLogitech, 8) + "p" + hex(productId, 8) + "\n",
        descriptorOf(kernel::pairedCollections(keyboard)));

    Entry entry;
    entry.node = node;
    entry.hidFolder = hidFolder;
    entry.device = receiver.device;
    // The child shares the receiver's open device, so opening or closing the child's node must not
    // open or close that device.
    entry.held = true;
    entry.receiverNode = receiver.node;
    entry.index = index;
    // fromDevice uses this map to find the child node for a report's device index.
    receiver.paired[index] = node;
    entries_.emplace(node, std::move(entry));
}

void SimHidraw::left(const std::shared_ptr<HidDevice>& device) {
    std::lock_guard lock(mutex_);
    // The receiver's paired devices go with it (they share its device).
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.device != device) {
            ++it;
            continue;
        }
        auto& entry = it->second;
        std::error_code ignored;
        // The node goes first, the reverse of lay, so it does not outlast the folders that
        // describe it.
        std::filesystem::remove(devRoot() / entry.node, ignored);
        std::filesystem::remove(sysRoot() / "class" / "hidraw" / entry.node, ignored);
        // For a receiver this takes the children's folders too. Removing a child's folder again
        // later does no harm, as a missing path is not an error for remove_all.
        std::filesystem::remove_all(entry.hidFolder, ignored);
        entry.input.cancel();
        for (auto& end : std::vector(entry.ends)) closeEnd(entry, end);
        it = entries_.erase(it);
    }
}

// Returns a descriptor that the caller owns, or a negative error number.
int SimHidraw::open(const std::filesystem::path& node, int flags) {
    std::shared_ptr<HidDevice> device;
    const std::string name = node.filename().string();
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(name);
        // The folder is compared as well, so a path elsewhere that merely ends in hidraw0 is not
        // accepted.
        if (found == entries_.end() || node.parent_path() != devRoot()) return -ENOENT;
        device = found->second.device;
        held = found->second.held;
    }
    if (!held) {
        if (auto status = device->open(); !status.ok()) return -static_cast<int>(status.code);
    }

    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one write is one report and one read returns one
    // report.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return -errno;
    // Both ends start out non-blocking. Only the caller's end is switched to blocking, unless
    // O_NONBLOCK was asked for; the far end must never stall the loop.
    if (!(flags & O_NONBLOCK)) ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);

    std::lock_guard lock(mutex_);
    // The lock was released while the device was opened, so the entry is looked up again. The
    // device is compared too, because the node name may have passed to another device meanwhile.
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
    // The watch is stored in the FarEnd itself, so a strong pointer in its callback would keep the
    // end alive through its own watch.
    std::weak_ptr<FarEnd> weakEnd = end;
    // The callback may fire before the end is in entry.ends, but farReadable then waits for
    // mutex_, which is held until this function returns.
    end->watch = loop_->watch(end->fd, POLLIN, [weak, name, weakEnd](short revents) {
        auto self = weak.lock();
        auto far = weakEnd.lock();
        if (self && far) self->farReadable(name, far, revents);
    });
    // One subscription serves all ends of a node, as fromDevice sends to each of them. Held
    // entries are skipped: the receiver subscribed on arrival and its children are fed through it.
    if (entry.ends.empty() && !entry.held) {
        entry.input = device->onInputReport(kInputLength, [weak, name](std::uint32_t reportId,
                                                                          std::span<const std::uint8_t> report) {
            if (auto self = weak.lock()) self->fromDevice(name, reportId, report);
        });
    }
    entry.ends.push_back(std::move(end));
    return fds[0];
}

// The caller holds mutex_ and passes a pointer of its own, not a reference into entry.ends, since
// the erase below shifts those elements while comparing with it.
void SimHidraw::closeEnd(Entry& entry, const std::shared_ptr<FarEnd>& end) {
    // Cancelled before the close, because the system may give the same descriptor number to
    // another file at once.
    end->watch.cancel();
    if (end->fd >= 0) ::close(end->fd);
    // Marks the end as closed for farReadable and fromDevice, which may still reach it through
    // other pointers.
    end->fd = -1;
    std::erase(entry.ends, end);
    // The last program to leave ends the subscription and closes the device, except where the
    // device is held.
    if (entry.ends.empty() && !entry.held) {
        entry.input.cancel();
        entry.device->close();
    }
}

void SimHidraw::farReadable(const std::string& node, const std::shared_ptr<FarEnd>& end, short revents) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        std::shared_ptr<HidDevice> device;
        ssize_t got;
        std::uint8_t pairedIndex = 0;
        {
            // Locked anew for each report, because the entry or this end may have been closed
            // while the previous report was being sent.
            std::lock_guard lock(mutex_);
            auto found = entries_.find(node);
            if (found == entries_.end() || end->fd < 0) return;
            do {
                got = ::recv(end->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            } while (got < 0 && errno == EINTR);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A hangup is acted on only once the socket is empty, so reports written just
                // before the close still reach the device.
                if (revents & (POLLHUP | POLLERR)) closeEnd(found->second, end);
                return;
            }
            if (got <= 0) {
                // The near end was closed.
                closeEnd(found->second, end);
                return;
            }
            // The copied pointer keeps the device alive after the lock is released.
            device = found->second.device;
            pairedIndex = found->second.index;
        }
        // At least one byte was received, so report[0] exists. With paired index 2, a report
        // starting 10 FF is sent on as 10 02.
        const auto report = std::span<std::uint8_t>(buffer.data(), static_cast<std::size_t>(got));
        // A paired device's HID++ report goes to its receiver, addressed to it.
        if (pairedIndex != 0 && kernel::isHidpp(report)) report[1] = pairedIndex;
        (void)device->setOutputReport(report[0], report);
    }
}

void SimHidraw::fromDevice(const std::string& node, std::uint32_t reportId, std::span<const std::uint8_t> report) {
    // A report 01 02 with id 0x11 becomes 11 01 02, while one that already starts with 11 is
    // passed on as it is.
    std::vector<std::uint8_t> bytes;
    // hidraw always hands numbered reports out with their id in front.
    if (reportId != 0 && (report.empty() || report[0] != reportId)) bytes.push_back(static_cast<std::uint8_t>(reportId));
    bytes.insert(bytes.end(), report.begin(), report.end());
    // Requests are collected under the lock and sent after it, so that a report delivered during
    // the send can take mutex_ again.
    Outgoing out;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(node);
        if (found == entries_.end()) return;
        const auto send = [&](const Entry& entry) {
            for (const auto& end : entry.ends) {
                // A full socket loses the report instead of blocking, and MSG_NOSIGNAL prevents a
                // SIGPIPE when the near end is closed.
                if (end->fd >= 0) (void)::send(end->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
        };
        send(found->second);
        // A held entry here is a receiver, since children have no input subscription of their own.
        if (found->second.held) {
            kernelSees(found->second, bytes, out);
            // The receiver's driver hands each HID++ report of a paired
            // device to that device's node as well.
            if (kernel::isHidpp(bytes)) {
                if (auto paired = found->second.paired.find(bytes[1]); paired != found->second.paired.end()) {
                    if (auto child = entries_.find(paired->second); child != entries_.end()) send(child->second);
                }
            }
        }
    }
    for (const auto& [device, request] : out) (void)device->setOutputReport(request[0], request);
}

// Called with mutex_ held, so it puts its requests into out instead of sending them.
void SimHidraw::kernelSees(Entry& receiver, const std::vector<std::uint8_t>& report, Outgoing& out) {
    if (!kernel::isHidpp(report) || report.size() < 5) return;
    const std::uint8_t index = report[1];
    if (index < 1 || index > 6) return;
    if (report[2] == kernel::connectionSubId && report.size() >= 7) {
        // A lost link changes nothing: the paired device keeps its node and its open ends.
        if (report[4] & kernel::linkNotEstablished) return;
        if (!receiver.paired.contains(index)) {
            const auto mouse = hid_->mouseState(receiver.key, index);
            // The low byte comes first: 82 40 gives product 0x4082.
            const auto productId = static_cast<std::uint16_t>(report[5] | report[6] << 8);
            addPaired(receiver, index, productId, mouse && mouse->deviceType == 0);
        }
        std::weak_ptr<SimHidraw> weak = weak_from_this();
        // Not from inside the delivery: the timer takes the lock itself.
        loop_->perform([weak, node = receiver.node, index] {
            if (auto self = weak.lock()) self->scheduleWheelMode(node, index);
        });
        return;
    }
    // The answers to the hidpp driver's own requests.
    if ((report[3] & 0x0F) == kernel::softwareId && report[2] == 0x00 && receiver.wheelLookups.erase(index)) {
        // report[4] is the index the device gave for the feature, and 0 means it has none. An
        // answer 11 02 00 01 0E leads to the request 11 02 0E 21 02. The erase in the condition
        // succeeds only while a lookup is pending, so one lookup brings at most one follow-up.
        if (report[4] != 0) {
            out.emplace_back(receiver.device, kernel::request(index, report[4], 2, {kernel::highResolution}));
        }
        return;
    }
    // In an error report the failed request's feature index and function byte move one place back,
    // to bytes 3 and 4, as in 10 02 8F 00 01. The lookup is then forgotten, and a new one waits
    // for the next link notice.
    const bool error = report[2] == 0x8F || report[2] == 0xFF;
    if (error && report[3] == 0x00 && (report[4] & 0x0F) == kernel::softwareId) receiver.wheelLookups.erase(index);
}

void SimHidraw::scheduleWheelMode(const std::string& receiverNode, std::uint8_t index) {
    // A pending timer does not keep the mirror alive. Its deadline uses the same clock the loop
    // was created with.
    std::weak_ptr<SimHidraw> weak = weak_from_this();
    (void)loop_->addTimer(clock_->now() + options_.wheelModeDelay, [weak, receiverNode, index] {
        if (auto self = weak.lock()) self->setWheelMode(receiverNode, index);
    });
}

void SimHidraw::setWheelMode(const std::string& receiverNode, std::uint8_t index) {
    std::shared_ptr<HidDevice> device;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(receiverNode);
        // The receiver may have left during the delay, and then nothing is sent.
        if (found == entries_.end() || !found->second.held) return;
        // Noted before the request goes out, so that an answer arriving during the send is
        // recognised.
        found->second.wheelLookups.insert(index);
        device = found->second.device;
    }
    // The feature number is sent high byte first, so for index 2 the report starts 11 02 00 01 21
    // 21.
    const auto lookup = kernel::request(index, 0x00, 0, {kernel::hiResWheel >> 8, kernel::hiResWheel & 0xFF});
    (void)device->setOutputReport(lookup[0], lookup);
}

}  // namespace kestrilo::platform
