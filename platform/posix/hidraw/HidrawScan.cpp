/*
 * Builds the list of present hidraw interfaces from what sysfs says about them. scan walks the
 * class folder, drops entries that have no number, no device node or no resolvable path, and fills
 * a HidrawNode for each one left. Text from uevent files goes through readSmallFile into
 * fromUevent, which is also run on the parent folder to recognise paired devices. Nothing is kept
 * between calls, and an unreadable property file costs only its own fields, not the entry.
 */
#include "platform/posix/hidraw/HidrawScan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/posix/hidraw/HidReportDescriptor.h"

namespace kestrilo::platform::HidrawScan {
namespace {

constexpr std::uint32_t kBusUsb = 0x0003;
constexpr std::uint32_t kBusBluetooth = 0x0005;
constexpr std::string_view kPrefix = "hidraw";
// A uevent is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaximumUevent = 16 * 1024;

// Reads until end of file or until the limit is reached, since a single read may return less than
// the whole file. A longer file is cut to the limit, not refused. A read error discards what was
// gathered, so callers never parse half a file, while an empty file gives an empty string.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    bool ok = true;
    while (content.size() < limit) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // An interrupted read says nothing about the file, so it is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    // The last chunk can overshoot: with a limit of 5000, two full reads of 4096 gather 8192
    // bytes.
    if (content.size() > limit) content.resize(limit);
    return content;
}

template <class Int>
std::optional<Int> parseHex(std::string_view text) {
    Int value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must be digits: "12g4" stops at the g and is refused rather than read as
    // 0x12. A value too large for Int is refused too.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Gives 12 for "hidraw12", and nothing for "hidraw", "hidraw3x" or a number that overflows
// unsigned.
std::optional<unsigned> hidrawNumber(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    unsigned number = 0;
    if (name.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return number;
}

}  // namespace

std::optional<std::string> transport(std::uint32_t bus) {
    if (bus == kBusUsb) return "USB";
    if (bus == kBusBluetooth) return "Bluetooth";
    return std::nullopt;
}

HidDeviceProperties fromUevent(std::string_view uevent) {
    HidDeviceProperties properties;
    while (!uevent.empty()) {
        auto end = uevent.find('\n');
        std::string_view line = uevent.substr(0, end);
        // The last line may lack its newline; emptying the view then ends the loop.
        uevent = end == std::string_view::npos ? std::string_view() : uevent.substr(end + 1);
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        if (key == "HID_ID") {
            auto first = value.find(':');
            auto second = first == std::string_view::npos ? first : value.find(':', first + 1);
            // For "0005:00001234:0000ABCD" the colons are at 4 and 13, so the vendor is the 8
            // characters from 5 and the product starts at 14.
            if (second == std::string_view::npos) continue;
            auto bus = parseHex<std::uint32_t>(value.substr(0, first));
            auto vendor = parseHex<std::uint32_t>(value.substr(first + 1, second - first - 1));
            auto product = parseHex<std::uint32_t>(value.substr(second + 1));
            // All three numbers must parse before any is stored, so a malformed id never leaves a
            // vendor without its product.
            if (!bus || !vendor || !product) continue;
            properties.vendorId = *vendor;
            properties.productId = *product;
            properties.transport = transport(*bus);
        } else if (key == "HID_NAME") {
            properties.product = std::string(value);
        } else if (key == "DRIVER") {
            properties.systemSetsWheelMode = value == "logitech-djreceiver" || value == "logitech-hidpp-device";
        }
    }
    return properties;
}

std::vector<HidrawNode> scan(const std::filesystem::path& sysRoot, const std::filesystem::path& devRoot) {
    std::vector<std::pair<unsigned, HidrawNode>> found;
    const auto classFolder = sysRoot / "class" / "hidraw";
    std::error_code error;
    std::filesystem::directory_iterator entries(classFolder, error);
    // A missing class folder, as when no hidraw support is loaded, gives an empty list instead of
    // an exception.
    if (error) return {};
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        auto number = hidrawNumber(name);
        if (!number) continue;
        HidrawNode node;
        node.name = name;
        node.devicePath = devRoot / name;
        std::error_code ignored;
        if (!std::filesystem::exists(node.devicePath, ignored)) continue;  // its node is not there yet
        auto resolved = std::filesystem::canonical(entry.path(), ignored);
        if (ignored) continue;  // gone meanwhile
        node.identity = resolved.string();
        const auto device = entry.path() / "device";
        // This replaces the whole properties object, so it has to come before the usage pairs are
        // stored below.
        if (auto uevent = readSmallFile(device / "uevent", kMaximumUevent)) node.properties = fromUevent(*uevent);
        // <hid device>/hidraw/hidrawN: the HID device's parent is a HID device
        // too when a receiver's driver made it.
        const auto parent = resolved.parent_path().parent_path().parent_path();
        if (auto uevent = readSmallFile(parent / "uevent", kMaximumUevent)) {
            // An ordinary parent, such as a USB interface, has a uevent as well; only one with a
            // well-formed HID_ID yields a product id.
            node.pairedDevice = fromUevent(*uevent).productId.has_value();
        }
        if (auto descriptor = readSmallFile(device / "report_descriptor", HidReportDescriptor::maximumLength)) {
            auto summary = HidReportDescriptor::summarize(
                std::span(reinterpret_cast<const std::uint8_t*>(descriptor->data()), descriptor->size()));
            node.properties.usagePairs = std::move(summary.applications);
            node.numberedReports = summary.numberedReports;
        }
        found.emplace_back(*number, std::move(node));
    }
    // Directory order is unspecified, and sorting by name would put hidraw10 before hidraw2, hence
    // the separate number.
    std::ranges::sort(found, {}, &std::pair<unsigned, HidrawNode>::first);
    std::vector<HidrawNode> nodes;
    for (auto& [number, node] : found) nodes.push_back(std::move(node));
    return nodes;
}

}  // namespace kestrilo::platform::HidrawScan
