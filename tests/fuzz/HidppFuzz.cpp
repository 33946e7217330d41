// Every HID++ parser, and the reply matching of a request, over report bytes
// of every length.
// - No parser reads past the report it is given: each one gets a heap block of
//   exactly the report's length (and of each shorter length), so that the
//   sanitizer build catches a read beyond it.
// - What the parsers give stays within what the bytes can say.
// - A report matches a request exactly as its reply or its error reply, and
//   the request built for an address is its own match.
// Input: device, feature index, function, HID report id, a flags byte, then
// the report.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hidpp/BatteryVoltage.h"
#include "core/hidpp/Discovery.h"
#include "core/hidpp/Hidpp.h"
#include "core/hidpp/ScrollSpeed.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using namespace kestrilo;
using namespace kestrilo::Hidpp;

// The five header bytes of one fuzz input, decoded once in LLVMFuzzerTestOneInput and then handed
// unchanged to the checks of every prefix. One input so tries the same device, address and
// switches against reports that grow byte by byte.
struct Query {
    Byte device = 0;
    Byte featureIndex = 0;
    Byte function = 0;
    std::uint32_t reportId = 0;
    // 0x01 is the wanted wheel inversion, 0x02 selects OptionsPlus::running, 0x04 Told::stale and
    // 0x08 Divert::allowed. The upper four bits are not read.
    Byte flags = 0;
};

bool isErrorMarker(Byte b) { return b == hidpp20Error || b == hidpp10Error; }

// Holds matches() and errorCode() against each other on one report. The report need not match:
// then only the length rules at the end apply, and nothing is asked of the error code.
void checkMatch(ByteView r, const Query& q) {
    const Byte addr = address(q.function);
    const bool matched = matches(r, q.device, q.featureIndex, addr);
    const auto error = errorCode(r, q.featureIndex, addr);
    if (matched) {
        // The size is tested first, so the device byte is read only from a report of at least six
        // bytes. The field reads that follow rely on this check too.
        KESTRILO_FUZZ_CHECK(r.size() >= 6 && r[At::device] == q.device);
        const bool normalReply =
            r[At::reportId] == longReportId && r[At::featureIndex] == q.featureIndex && r[At::address] == addr;
        // normalReply is decided before any look at error markers, so a query whose own
        // featureIndex equals a marker value still has to get its reply without an error code.
        KESTRILO_FUZZ_CHECK(error.has_value() == !normalReply);
        if (!normalReply) {
            // An error reply has a marker where the feature index would be and echoes the
            // request's feature index and address in fields of their own, so the comparison moves
            // to those.
            KESTRILO_FUZZ_CHECK(isErrorMarker(r[At::featureIndex]));
            KESTRILO_FUZZ_CHECK(r[At::errorFeatureIndex] == q.featureIndex && r[At::errorAddress] == addr);
            KESTRILO_FUZZ_CHECK(*error == r[At::errorCode]);
        }
    }
    // These hold in one direction only: a result demands the length, but a report that is long
    // enough may still give none.
    if (const auto description = errorDescription(r)) KESTRILO_FUZZ_CHECK(r.size() >= 3 && !description->empty());
    if (isConnectionNotification(r)) KESTRILO_FUZZ_CHECK(r.size() >= 3);
    if (isDeviceEvent(r)) KESTRILO_FUZZ_CHECK(r.size() >= 4 && r[At::reportId] == longReportId);
}

void checkMatching(ByteView r, const Query& q) {
    const Byte addr = address(q.function);
    checkMatch(r, q);

    // Our own request, with the report's bytes as arguments, answers itself.
    const auto sent = request(q.device, q.featureIndex, q.function, r);
    KESTRILO_FUZZ_CHECK(matches(sent, q.device, q.featureIndex, addr));
    // featureIndex can be any byte of the input, the error markers included, and even then a
    // request must not read as an error reply or as a device event.
    KESTRILO_FUZZ_CHECK(!errorCode(sent, q.featureIndex, addr));
    KESTRILO_FUZZ_CHECK(!isDeviceEvent(sent));
    // Arguments past maxParams are left out of the comparison, and an empty report compares
    // nothing.
    KESTRILO_FUZZ_CHECK(std::equal(sent.begin() + At::params, sent.begin() + At::params + std::min(r.size(), maxParams),
                                   r.begin()));

    const Bytes normalized = normalize(r, q.reportId);
    if (q.reportId == 0) {
        KESTRILO_FUZZ_CHECK(std::ranges::equal(normalized, r));
    } else {
        // An empty report is the edge case: with reportId 0x11 the result must be the single byte
        // 11, since returning the report as it came would leave nothing to hold the id.
        KESTRILO_FUZZ_CHECK(!normalized.empty() && normalized[0] == static_cast<Byte>(q.reportId & 0xFF));
        // Two outcomes pass: the id put in front, or the report unchanged, which the first-byte
        // check allows only if it already began with the id. For id 0x11, the report 10 02 has to
        // become 11 10 02.
        const bool prefixed = normalized.size() == r.size() + 1;
        KESTRILO_FUZZ_CHECK(prefixed || std::ranges::equal(normalized, r));
        if (prefixed) KESTRILO_FUZZ_CHECK(std::equal(r.begin(), r.end(), normalized.begin() + 1));
    }
    // The channel matches what the HID layer delivered with its report id put back.
    checkMatch(normalized, q);
}

// Gives the same bytes to the parser of every feature, whichever feature they might have come
// from, so each has to cope with replies that were never meant for it.
void checkFeatures(ByteView r, const Query& q) {
    const auto adjustable = adjustableDpi(r);
    const auto extended = extendedDpi(r);
    for (const auto& reading : {adjustable, extended}) {
        KESTRILO_FUZZ_CHECK(reading.dpi >= 0 && reading.dpi <= 0xFFFF);
        KESTRILO_FUZZ_CHECK(reading.defaultDpi >= 0 && reading.defaultDpi <= 0xFFFF);
    }
    if (r.size() < 7) KESTRILO_FUZZ_CHECK(adjustable == DpiReading{} && extended == DpiReading{});

    const auto range = dpiRange(r);
    KESTRILO_FUZZ_CHECK(range.min.has_value() == range.max.has_value());
    // min and max come together, which is why testing min is enough before reading both. Values
    // from dpiStepMarker upward must not surface as a DPI.
    if (range.min) KESTRILO_FUZZ_CHECK(*range.min >= 1 && *range.min <= *range.max && *range.max < dpiStepMarker);
    if (range.step) KESTRILO_FUZZ_CHECK(*range.step >= 0 && *range.step <= dpiStepMask);

    if (const auto battery = voltageBattery(r)) {
        KESTRILO_FUZZ_CHECK(r.size() >= 7 && battery->approximate);
        KESTRILO_FUZZ_CHECK(battery->percent >= 0 && battery->percent <= 100);
        KESTRILO_FUZZ_CHECK(!(battery->charging && battery->full));
    }
    if (const auto battery = unifiedBattery(r)) {
        KESTRILO_FUZZ_CHECK(r.size() >= 8 && !battery->approximate);
        // The bound is what one byte can say, 255, where the voltage estimate above is held to
        // 100.
        KESTRILO_FUZZ_CHECK(battery->percent >= 0 && battery->percent <= 0xFF);
    }
    // be16 at offset 4 reads bytes 4 and 5, hence six bytes. Calling voltageToPercent directly
    // tries it with anything from 0 to 65535 mV.
    if (r.size() >= 6) {
        const auto millivolts = static_cast<std::int64_t>(be16(r, 4));
        const auto percent = voltageToPercent(millivolts);
        KESTRILO_FUZZ_CHECK(percent >= 0 && percent <= 100);
    }

    const auto state = smartShiftState(r);
    KESTRILO_FUZZ_CHECK(state.supported);
    if (state.sensitivity) KESTRILO_FUZZ_CHECK(*state.sensitivity >= sensitivityMin && *state.sensitivity <= sensitivityMax);
    const auto toggled = toggledWheelMode(r);
    KESTRILO_FUZZ_CHECK(toggled[0] == wheelFreeSpin || toggled[0] == wheelRatchet);
    KESTRILO_FUZZ_CHECK(withWheelMode(r, true)[0] == wheelFreeSpin && withWheelMode(r, false)[0] == wheelRatchet);

    const bool invert = (q.flags & 0x01) != 0;
    const auto wheel = wheelInverted(r);
    KESTRILO_FUZZ_CHECK(wheel.has_value() == (r.size() > HiResWheel::modeAt));
    if (wheel) {
        const Byte mode = withInvert(r[HiResWheel::modeAt], invert);
        // The bit must end up as asked even if it already was so, and the next check keeps the
        // other mode bits as the mouse reported them.
        KESTRILO_FUZZ_CHECK(((mode & HiResWheel::invertBit) != 0) == invert);
        KESTRILO_FUZZ_CHECK((mode & ~HiResWheel::invertBit) == (r[HiResWheel::modeAt] & ~HiResWheel::invertBit));
    }
    const auto thumb = thumbWheelInverted(r);
    const auto thumbArgs = thumbWheelArgs(r, invert);
    // Both must accept the same reports, so that a thumb wheel whose inversion can be read can
    // also be given new arguments.
    KESTRILO_FUZZ_CHECK(thumb.has_value() == thumbArgs.has_value());
    if (thumbArgs) KESTRILO_FUZZ_CHECK((((*thumbArgs)[1] & ThumbWheel::invertBit) != 0) == invert);

    if (!r.empty()) {
        const auto legacy = legacyRates(r[0]);
        KESTRILO_FUZZ_CHECK(std::ranges::is_sorted(legacy));
    }
    if (r.size() >= 2) {
        const auto rates = ratesFromMask(be16(r, 0));
        KESTRILO_FUZZ_CHECK(rates.size() <= reportRates.size() && std::ranges::is_sorted(rates));
        // Every rate a mask yields must have an index, which is dereferenced directly, and that
        // index must lead back to the same rate.
        for (auto hz : rates) KESTRILO_FUZZ_CHECK(reportRateHz(*reportRateIndex(hz)) == hz);
    }
}

// Reads two-byte ids and drops an odd last byte: five bytes give two ids. Comparing at + 1 with
// the size, instead of subtracting from it, keeps an empty view from wrapping around.
std::vector<std::uint16_t> ids(ByteView bytes) {
    std::vector<std::uint16_t> out;
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) out.push_back(be16(bytes, at));
    return out;
}

void checkControls(ByteView r, const Query& q) {
    const auto info = controlInfo(r);
    KESTRILO_FUZZ_CHECK(info.has_value() == (r.size() > ReprogControls::InfoAt::additionalFlags));
    if (info) {
        KESTRILO_FUZZ_CHECK(info->cid == be16(r, ReprogControls::InfoAt::cid));
        KESTRILO_FUZZ_CHECK(info->taskId == be16(r, ReprogControls::InfoAt::taskId));
        if (const auto rule = button(*info))
            KESTRILO_FUZZ_CHECK(rule->button == "gesture" || rule->button == "modeShift");
        const ControlInfo one[] = {*info};
        KESTRILO_FUZZ_CHECK(!describeControls(one).empty());
        // Looking the control up by its id in a list of one must agree with asking about the
        // control itself, including when it has no rule.
        KESTRILO_FUZZ_CHECK(button(info->cid, one) == (button(*info) ? std::optional(button(*info)->button) : std::nullopt));
        // The reply read as the control's reporting: a reset only ever gives the control back.
        if (const auto reset = cidResetArgs(*info, r)) {
            KESTRILO_FUZZ_CHECK((*reset)[0] == high(info->cid) && (*reset)[1] == low(info->cid));
            KESTRILO_FUZZ_CHECK(((*reset)[2] & (mappingDiverted | mappingRawXYDiverted)) == 0);
        }
    }

    if (const auto event = controlEvent(r, q.featureIndex)) {
        KESTRILO_FUZZ_CHECK(isDeviceEvent(r) && r[At::featureIndex] == q.featureIndex);
        if (const auto* held = event->asButtons()) {
            KESTRILO_FUZZ_CHECK(held->held.size() <= ReprogControls::heldSlots);
            // No zero may be left among the held ids, so a caller never takes an empty slot for a
            // button.
            KESTRILO_FUZZ_CHECK(std::ranges::find(held->held, std::uint16_t{0}) == held->held.end());
        }
    }

    // The first half becomes the ids held before, the second those held now. Seven bytes split
    // into three and four: one id before, with byte 2 dropped, and two now.
    const auto half = r.size() / 2;
    const auto held = ids(r.first(half));
    const auto now = ids(r.subspan(half));
    const std::set<std::uint16_t> diverted(held.begin(), held.end());
    const bool optionsPlus = (q.flags & 0x02) != 0;
    const auto changes =
        buttonChanges(held, now, diverted, optionsPlus ? OptionsPlus::running : OptionsPlus::notRunning);
    for (auto id : changes.pressed)
        KESTRILO_FUZZ_CHECK(!optionsPlus && diverted.contains(id) && std::ranges::find(now, id) != now.end());
    // Releases are not tied to optionsPlus as presses are: a button that was held may be let go in
    // either state.
    for (auto id : changes.released) KESTRILO_FUZZ_CHECK(std::ranges::find(held, id) != held.end());

    // Controls as a mouse lists them, one every 13 bytes of the report.
    std::vector<ControlInfo> controls;
    // The 13-byte window moves on by one byte, so windows overlap: a 20-byte report gives eight,
    // at offsets 0 to 7, and one under 13 bytes gives none.
    for (std::size_t at = 0; at + 13 <= r.size(); at += 1) {
        if (auto c = controlInfo(r.subspan(at, 13))) controls.push_back(*c);
    }
    const bool stale = (q.flags & 0x04) != 0;
    const bool allowed = (q.flags & 0x08) != 0;
    const auto writes = divertWrites(controls, diverted, stale ? Told::stale : Told::current,
                                     allowed ? Divert::allowed : Divert::forbidden,
                                     optionsPlus ? OptionsPlus::running : OptionsPlus::notRunning);
    if (optionsPlus) KESTRILO_FUZZ_CHECK(writes.empty());
    for (const auto& w : writes) {
        KESTRILO_FUZZ_CHECK(w.divert == allowed);
        // any_of suffices because several windows can yield the same cid; one divertable control
        // with that id justifies the write.
        KESTRILO_FUZZ_CHECK(std::ranges::any_of(controls, [&](const ControlInfo& c) { return c.cid == w.cid && c.divertable(); }));
        const auto args = w.args();
        KESTRILO_FUZZ_CHECK(args[0] == high(w.cid) && args[1] == low(w.cid));
    }
}

// Reads the report afresh as a device description: vendor in bytes 0 and 1, product in 2 and 3,
// three usages of three bytes each, and text from byte 13. Short input leaves the later numbers
// zero and the text empty.
void checkDiscovery(ByteView r) {
    fuzz::FuzzInput in(r);
    const auto vendor = static_cast<std::int64_t>(in.take<std::uint16_t>());
    const auto product = static_cast<std::int64_t>(in.take<std::uint16_t>());
    std::vector<UsagePair> usages;
    // Braces evaluate from left to right, so the two-byte value is always taken before the
    // one-byte one and an input keeps its meaning across compilers.
    for (int i = 0; i < 3; ++i) usages.push_back({in.take<std::uint16_t>(), in.take<std::uint8_t>()});
    const auto rest = in.takeRest();
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const auto kind = classify(vendor, text, usages);
    if (vendor != logitechVendorId) KESTRILO_FUZZ_CHECK(kind.kind == HidDeviceKind::Case::skip);
    if (kind.kind == HidDeviceKind::Case::bluetoothMouse) KESTRILO_FUZZ_CHECK(isBluetooth(text));
    // A reason is given exactly when the device is skipped.
    KESTRILO_FUZZ_CHECK(kind.reason.empty() == (kind.kind != HidDeviceKind::Case::skip));
    KESTRILO_FUZZ_CHECK(!describeUsages(usages).empty());
    KESTRILO_FUZZ_CHECK(!mouseId(product, static_cast<Byte>(vendor), isBluetooth(text)).empty());
    const auto family = kindOf(text);
    KESTRILO_FUZZ_CHECK(family == "superlight" || family == "mx-master" || family == "other");
    KESTRILO_FUZZ_CHECK(!receiverName(product).empty());
}

void checkScrollSpeed(ByteView r) {
    fuzz::FuzzInput in(r);
    const double speed = in.takeDouble();
    const double clamped = ScrollSpeed::clamp(speed);
    // The input may be a NaN, which fails both comparisons, so clamp has to turn it into a number
    // within the range.
    KESTRILO_FUZZ_CHECK(clamped >= ScrollSpeed::minimum && clamped <= ScrollSpeed::maximum);
    const auto fixed = ScrollSpeed::fixed(speed);
    KESTRILO_FUZZ_CHECK(fixed >= 0 && fixed <= ScrollSpeed::fixedOne);
    const double back = ScrollSpeed::value(fixed);
    // Rounding to steps of 1/65536 is off by at most half a step, about 0.0000076. The comparison
    // is with clamped, as a speed outside the range may lie arbitrarily far away.
    KESTRILO_FUZZ_CHECK(back - clamped <= 0.5 / 65536 && clamped - back <= 0.5 / 65536);
}

// Every check over a heap block of exactly `report`'s bytes.
void checkReport(std::span<const std::uint8_t> report, const Query& q) {
    const Bytes exact(report.begin(), report.end());
    const ByteView r(exact);
    checkMatching(r, q);
    checkFeatures(r, q);
    checkControls(r, q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in({data, size});
    Query q;
    q.device = in.take<Byte>();
    q.featureIndex = in.take<Byte>();
    // Keeps the low four bits, so 0x3A becomes function 0x0A.
    q.function = in.take<Byte>() & 0x0F;
    q.reportId = in.take<Byte>();
    q.flags = in.take<Byte>();
    const auto report = in.takeRest();
    // Every shorter length of a report-sized input, then the whole input.
    constexpr std::size_t prefixesUpTo = 2 * longReportLength;
    // The full length is excluded because the call after the loop covers it. Ten bytes run as
    // lengths 0 to 9 and then 10; a report longer than prefixesUpTo skips from the last prefix to
    // its whole length.
    for (std::size_t length = 0; length < std::min(report.size(), prefixesUpTo); ++length)
        checkReport(report.first(length), q);
    checkReport(report, q);
    // The temporary copy lives until the call returns, so the text view taken from it stays valid.
    // This check and the next run once, on the whole report.
    checkDiscovery(Bytes(report.begin(), report.end()));
    checkScrollSpeed(Bytes(report.begin(), report.end()));
    return 0;
}
