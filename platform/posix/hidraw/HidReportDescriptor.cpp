/*
 * Walks a HID report descriptor item by item and keeps only what the summary needs. Global items
 * set the usage page in force, local items supply a usage, and a Collection item at depth zero
 * joins the two into a pair. An item that would run past the end stops the walk, and what was
 * gathered before it is returned.
 */
#include "platform/posix/hidraw/HidReportDescriptor.h"

#include <optional>

namespace kestrilo::platform::HidReportDescriptor {
namespace {

// Item types and tags of the short item prefix byte: tag in the high nibble,
// type in bits 2-3, data size code in bits 0-1 (3 stands for 4 bytes).
enum class Type : std::uint8_t { main = 0, global = 1, local = 2, reserved = 3 };
constexpr std::uint8_t kLongItem = 0xFE;
// Tags are unique only within a type: 0x0A is Collection as a main item and Push as a global one.
constexpr std::uint8_t kMainCollection = 0x0A;
constexpr std::uint8_t kMainEndCollection = 0x0C;
constexpr std::uint8_t kGlobalUsagePage = 0x00;
constexpr std::uint8_t kGlobalReportId = 0x08;
constexpr std::uint8_t kGlobalPush = 0x0A;
constexpr std::uint8_t kGlobalPop = 0x0B;
constexpr std::uint8_t kLocalUsage = 0x00;
constexpr std::uint32_t kApplicationCollection = 0x01;
// A push stack deeper than this is a broken descriptor; further pushes are ignored.
constexpr std::size_t kMaximumPushDepth = 16;

}  // namespace

Summary summarize(std::span<const std::uint8_t> descriptor) {
    if (descriptor.size() > maximumLength) descriptor = descriptor.first(maximumLength);
    Summary summary;
    std::uint32_t usagePage = 0;
    std::vector<std::uint32_t> pushed;
    std::optional<std::uint32_t> firstUsage;  // local: the first usage since the last main item
    bool firstUsageExtended = false;
    std::size_t depth = 0;

    std::size_t at = 0;
    while (at < descriptor.size()) {
        const std::uint8_t prefix = descriptor[at];
        // Tested before the short decoding, which would read 0xFE as a reserved item with two data
        // bytes.
        if (prefix == kLongItem) {
            if (at + 1 >= descriptor.size()) break;
            // With a size byte of 2 this skips 5 bytes. A jump past the end simply ends the loop.
            at += 3 + descriptor[at + 1];  // prefix, size, long tag, data
            continue;
        }
        const std::size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        if (at + 1 + size > descriptor.size()) break;
        std::uint32_t data = 0;
        // Data is little-endian: the item 06 00 FF has size 2, type global and tag 0, and sets the
        // usage page to 0xFF00.
        for (std::size_t i = 0; i < size; ++i) data |= static_cast<std::uint32_t>(descriptor[at + 1 + i]) << (8 * i);
        const auto type = static_cast<Type>((prefix >> 2) & 0x03);
        const std::uint8_t tag = prefix >> 4;
        at += 1 + size;

        switch (type) {
            case Type::main:
                if (tag == kMainCollection) {
                    // Only outermost collections count; an application collection nested in
                    // another adds no pair.
                    if (depth == 0 && data == kApplicationCollection) {
                        HidUsagePair pair;
                        // A four-byte usage carries its own page in the upper half: 0x000C0001 is
                        // page 0x0C, usage 1.
                        if (firstUsage && firstUsageExtended) {
                            pair.usagePage = *firstUsage >> 16;
                            pair.usage = *firstUsage & 0xFFFF;
                        } else {
                            // A shorter usage takes the page in force at the collection, even if
                            // that was set after the usage.
                            pair.usagePage = usagePage;
                            if (firstUsage) pair.usage = *firstUsage;
                        }
                        summary.applications.push_back(pair);
                    }
                    ++depth;
                } else if (tag == kMainEndCollection) {
                    // A surplus End Collection must not wrap the unsigned depth.
                    if (depth > 0) --depth;
                }
                // Local items apply up to the next main item, whatever its tag.
                firstUsage.reset();
                break;
            case Type::global:
                if (tag == kGlobalUsagePage) {
                    usagePage = data;
                } else if (tag == kGlobalReportId) {
                    summary.numberedReports = true;
                } else if (tag == kGlobalPush) {
                    if (pushed.size() < kMaximumPushDepth) pushed.push_back(usagePage);
                } else if (tag == kGlobalPop) {
                    // A pop without a push leaves the page as it is.
                    if (!pushed.empty()) {
                        usagePage = pushed.back();
                        pushed.pop_back();
                    }
                }
                break;
            case Type::local:
                // Further usages before the same main item are ignored; the first one names the
                // collection.
                if (tag == kLocalUsage && !firstUsage) {
                    firstUsage = data;
                    firstUsageExtended = size == 4;
                }
                break;
            case Type::reserved:
                break;
        }
    }
    return summary;
}

}  // namespace kestrilo::platform::HidReportDescriptor
