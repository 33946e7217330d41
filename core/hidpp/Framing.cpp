/*
 * Builds long requests and sorts incoming reports by their header bytes. A reply is tied to its
 * request by the device, feature index and address bytes, the last of which holds the function and
 * software id. Reports go through normalize or normalizeInto first, because the predicates expect
 * the report id at byte 0. A report that matches is then split by errorCode into a normal reply or
 * an error.
 */
#include "core/hidpp/Framing.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrilo::Hidpp {

Byte address(Byte function, Byte swId) {
    // Function 2 with software id 0x0A gives 0x2A.
    return static_cast<Byte>((function << 4) | (swId & 0x0F));
}

Request request(Byte device, Byte featureIndex, Byte function, ByteView args) {
    Request r{};
    r[At::reportId] = longReportId;
    r[At::device] = device;
    r[At::featureIndex] = featureIndex;
    r[At::address] = address(function);
    std::copy_n(args.begin(), std::min(args.size(), maxParams), r.begin() + At::params);
    return r;
}

Bytes normalize(ByteView report, std::uint32_t reportId) {
    Bytes out;
    normalizeInto(report, reportId, out);
    return out;
}

// The report must not be a view of out, which is cleared before the bytes are copied.
void normalizeInto(ByteView report, std::uint32_t reportId, Bytes& out) {
    const auto id = static_cast<Byte>(reportId & 0xFF);
    out.clear();
    out.reserve(report.size() + 1);
    // An id already in front is not added again, which would shift every position by one. An empty
    // report with a nonzero id becomes that id alone.
    if (reportId != 0 && (report.empty() || report[0] != id)) out.push_back(id);
    out.insert(out.end(), report.begin(), report.end());
}

namespace {

bool isHidppReportId(Byte b) { return b == shortReportId || b == longReportId; }
bool isErrorMarker(Byte b) { return b == hidpp20Error || b == hidpp10Error; }

// Reads up to byte 3 unchecked, so callers test the length first.
bool isNormalReply(ByteView r, Byte featureIndex, Byte address) {
    return r[At::reportId] == longReportId && r[At::featureIndex] == featureIndex && r[At::address] == address;
}

}  // namespace

bool matches(ByteView r, Byte device, Byte featureIndex, Byte address) {
    // Six bytes reach the error code, the last position an error reply needs.
    if (r.size() < 6) return false;
    if (!isHidppReportId(r[At::reportId]) || r[At::device] != device) return false;
    if (isNormalReply(r, featureIndex, address)) return true;
    // An error reply has its marker where the feature index normally is, so the echoed index and
    // address sit one byte later.
    return isErrorMarker(r[At::featureIndex]) && r[At::errorFeatureIndex] == featureIndex &&
           r[At::errorAddress] == address;
}

std::optional<Byte> errorCode(ByteView r, Byte featureIndex, Byte address) {
    // Assumes matches accepted the report: whatever is not the normal reply is taken as an error.
    if (r.size() < 6 || isNormalReply(r, featureIndex, address)) return std::nullopt;
    return r[At::errorCode];
}

bool saysNoDevice(ByteView r) {
    if (r.size() <= At::errorCode || r[At::featureIndex] != hidpp10Error) return false;
    const Byte code = r[At::errorCode];
    return code == Hidpp10Error::invalidSubId || code == Hidpp10Error::unknownDevice ||
           code == Hidpp10Error::resourceError;
}

std::optional<std::string> errorDescription(ByteView r) {
    if (r.size() < 3) return std::nullopt;
    const char* version = r[At::featureIndex] == hidpp20Error ? "2.0" : "1.0";
    const unsigned code = r.size() > At::errorCode ? r[At::errorCode] : 0;
    return fmt::format("HID++ {} error 0x{:02X}", version, code);
}

bool isConnectionNotification(ByteView r) {
    return r.size() >= 3 && isHidppReportId(r[At::reportId]) && r[At::featureIndex] == connectionNotification;
}

bool isDeviceEvent(ByteView r) {
    // Replies to this program carry 0x0A in the low nibble, so 0 sets events apart.
    return r.size() >= 4 && r[At::reportId] == longReportId && !isErrorMarker(r[At::featureIndex]) &&
           (r[At::address] & 0x0F) == 0;
}

}  // namespace kestrilo::Hidpp
