/*
 * Plays the device side of HID++ 2.0: a request is padded, matched through the mouse's feature
 * table to one handler, and answered with a 20-byte reply or error report. The handlers share one
 * state record, so a write through one feature can show in another: the onboard mode decides
 * whether a report rate can be set. Presses, releases and moves run the other way: the diverts the
 * host wrote earlier decide whether they become events or count as native input. The list of held
 * controls ties presses, releases and divert changes together.
 */
#include "platform/sim/hid/VirtualMouse.h"

#include <algorithm>

namespace kestrilo::platform::sim {

namespace {

constexpr std::uint8_t longReportId = 0x11;
constexpr std::size_t longLength = 20;
constexpr std::uint8_t errorMarker20 = 0xFF;
// Parameters, results and event data start here, after report id, device index, feature index and
// the function byte. That leaves 16 of the 20 bytes.
constexpr std::size_t paramsAt = 4;

// Set-reporting flags of 0x1B04: a "valid" bit makes the mouse take its neighbour.
constexpr std::uint8_t divertBit = 0x01;
constexpr std::uint8_t divertValid = 0x02;
constexpr std::uint8_t rawXYBit = 0x10;
constexpr std::uint8_t rawXYValid = 0x20;
// Reporting flags as read back.
constexpr std::uint8_t reportsDiverted = 0x01;
constexpr std::uint8_t reportsRawXY = 0x10;

// Event numbers go into the high four bits of byte 3, where a request carries its function number.
constexpr std::uint8_t buttonsEventNumber = 0;
constexpr std::uint8_t rawXYEventNumber = 1;
// Two bytes per control id, so the slots fill bytes 4 to 11 of a buttons event.
constexpr std::size_t heldSlots = 4;

constexpr std::size_t dpiPageLength = 13;
constexpr std::uint8_t lastDpiPage = 7;
// List entries from this value up are step markers with the step in their low 13 bits, so a plain
// DPI value has to stay below it.
constexpr std::uint16_t dpiStepMarker = 0xE000;

constexpr std::uint8_t hidppMajor = 4;
constexpr std::uint8_t hidppMinor = 5;

std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

}  // namespace

// A view of one request, owning nothing: the buffer behind it must outlive it. The accessors do no
// bounds checks and rely on `answer` having padded the bytes to full length.
struct VirtualMouse::Request {
    std::span<const std::uint8_t> bytes;
    std::uint8_t device() const { return bytes[1]; }
    std::uint8_t index() const { return bytes[2]; }
    std::uint8_t address() const { return bytes[3]; }
    // The low four bits are dropped here but survive in `address()`, so replies and errors return
    // them. A byte of 0x3A means function 3.
    std::uint8_t function() const { return bytes[3] >> 4; }
    std::uint8_t param(std::size_t i) const { return bytes[paramsAt + i]; }
    // High byte first: parameters 0x1B, 0x04 give 0x1B04.
    std::uint16_t param16(std::size_t i) const { return static_cast<std::uint16_t>(param(i) << 8 | param(i + 1)); }

    // A reply: bytes 0-3 echoed, results from byte 4.
    Report reply(std::initializer_list<std::uint8_t> results = {}) const {
        Report r(longLength, 0);
        std::copy_n(bytes.begin(), paramsAt, r.begin());
        // At most 16 results fit; more would be written past the end of the report. Bytes without
        // a result stay 0.
        std::copy(results.begin(), results.end(), r.begin() + paramsAt);
        return r;
    }
    Report error(std::uint8_t code) const {
        Report r(longLength, 0);
        r[0] = longReportId;
        r[1] = device();
        // This marker stands where a reply has its feature index, so the refused request's index
        // and function byte move up by one, to bytes 3 and 4, and the code follows at 5.
        r[2] = errorMarker20;
        r[3] = index();
        r[4] = address();
        r[5] = code;
        return r;
    }
    Report badFunction() const { return error(Hidpp20Error::invalidFunction); }
    Report badArgument() const { return error(Hidpp20Error::invalidArgument); }
};

VirtualMouse::VirtualMouse(VirtualMouseSpec spec) : state_(std::move(spec)) {}

Report VirtualMouse::answer(std::span<const std::uint8_t> bytes) {
    // Copied and brought to exactly 20 bytes: parameters missing from a short request read as 0,
    // and bytes past the twentieth are dropped. The copy lives until `dispatch` returns, which is
    // as long as the view on it is used.
    Report padded(bytes.begin(), bytes.end());
    padded.resize(longLength, 0);
    return dispatch(Request{padded});
}

Report VirtualMouse::dispatch(const Request& r) {
    // Requests name a feature by its index on this mouse, not by its id. With features {0x0001,
    // 0x1004}, index 2 reaches the battery handler, index 0 the root, and index 3 is refused.
    const auto feature = state_.featureAt(r.index());
    if (!feature) return r.error(Hidpp20Error::invalidFeatureIndex);
    switch (*feature) {
        case FeatureId::root: return root(r);
        case FeatureId::featureSet: return featureSet(r);
        case FeatureId::firmwareInfo: return firmwareInfo(r);
        case FeatureId::deviceName: return deviceName(r);
        case FeatureId::unifiedBattery: return unifiedBattery(r);
        case FeatureId::batteryVoltage: return batteryVoltage(r);
        case FeatureId::adjustableDpi: return adjustableDpi(r);
        case FeatureId::extendedDpi: return extendedDpi(r);
        case FeatureId::reportRate: return reportRate(r);
        case FeatureId::extendedReportRate: return extendedReportRate(r);
        case FeatureId::onboardProfiles: return onboardProfiles(r);
        case FeatureId::reprogControlsV4: return reprogControls(r);
        // Both SmartShift features share one handler and one state; the two numbers say which
        // functions read and write it, as the enhanced feature has its capabilities at function 0.
        case FeatureId::smartShift: return smartShift(r, 0, 1);
        case FeatureId::smartShiftEnhanced: return smartShift(r, 1, 2);
        case FeatureId::hiResWheel: return hiResWheel(r);
        case FeatureId::thumbWheel: return thumbWheel(r);
        // Reached when the list names a feature that has no handler here: its index is valid, but
        // every function on it is refused.
        default: return r.badFunction();
    }
}

Report VirtualMouse::root(const Request& r) {
    switch (r.function()) {
        case 0: {  // get feature: index, type, version; index 0 when not listed
            // The host learns here which index to put into byte 2 of its later requests for that
            // feature.
            const std::uint16_t id = r.param16(0);
            return r.reply({state_.indexOf(id), 0x00, state_.versionOf(id)});
        }
        case 1:  // ping: protocol version, then the ping byte echoed
            return r.reply({hidppMajor, hidppMinor, r.param(2)});
        default: return r.badFunction();
    }
}

Report VirtualMouse::featureSet(const Request& r) {
    switch (r.function()) {
        // The root is not counted, as the list holds only the features from index 1 on. Function 1
        // still accepts index 0 and names the root.
        case 0: return r.reply({static_cast<std::uint8_t>(state_.features.size())});
        case 1: {
            const auto id = state_.featureAt(r.param(0));
            if (!id) return r.badArgument();
            return r.reply({hi(*id), lo(*id), 0x00, state_.versionOf(*id)});
        }
        default: return r.badFunction();
    }
}

Report VirtualMouse::firmwareInfo(const Request& r) {
    switch (r.function()) {
        case 0: return r.reply({0x01});  // one entity
        case 1:                          // main application "RBM" 12.01
            // Function 0 announces a single entity, so 0 is the only number that can be asked for.
            if (r.param(0) != 0) return r.badArgument();
            return r.reply({0x00, 'R', 'B', 'M', 0x12, 0x01});
        default: return r.badFunction();
    }
}

Report VirtualMouse::deviceName(const Request& r) {
    const std::string& name = state_.name;
    // Capped at 255 because the length is sent in one byte; the same cap bounds the offsets below.
    const auto length = static_cast<std::uint8_t>(std::min<std::size_t>(name.size(), 255));
    switch (r.function()) {
        case 0: return r.reply({length});
        case 1: {
            const std::size_t offset = r.param(0);
            // The name is read in pieces of up to 16 bytes. For a name of 20 bytes, offset 0 gives
            // 16, offset 16 gives the last 4 followed by zeros, and offset 20 is refused. An empty
            // name refuses even offset 0.
            if (offset >= length) return r.badArgument();
            Report out = r.reply();
            const std::size_t n = std::min<std::size_t>(16, length - offset);
            std::copy_n(name.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin() + paramsAt);
            return out;
        }
        case 2: return r.reply({state_.deviceType});
        default: return r.badFunction();
    }
}

Report VirtualMouse::unifiedBattery(const Request& r) {
    const auto& b = state_.unifiedBattery;
    switch (r.function()) {
        case 0: return r.reply({0x0F, 0x02});  // all four levels; rechargeable
        case 1: return r.reply({b.percent, b.level, b.status, static_cast<std::uint8_t>(b.externalPower ? 1 : 0)});
        default: return r.badFunction();
    }
}

Report VirtualMouse::batteryVoltage(const Request& r) {
    const auto& b = state_.batteryVoltage;
    switch (r.function()) {
        // High byte first: 4000 mV is sent as 0x0F, 0xA0.
        case 0: return r.reply({hi(b.millivolts), lo(b.millivolts), b.flags});
        default: return r.badFunction();
    }
}

bool VirtualMouse::dpiAllowed(std::uint16_t dpi) const {
    // A value is settable when it is listed, or lies on the steps of a range
    // (a value, a step marker, the next value).
    std::optional<std::uint16_t> previous;
    std::optional<std::uint16_t> step;
    for (auto entry : state_.dpi.list) {
        // A zero entry ends the list, so entries after it are not settable.
        if (entry == 0) break;
        if (entry >= dpiStepMarker) {
            step = static_cast<std::uint16_t>(entry & 0x1FFF);
            continue;
        }
        if (dpi == entry) return true;
        // With the list 200, step 50, 4000, a DPI of 1000 passes since 800 is a multiple of 50,
        // while 1025 leaves a remainder of 25 and fails. The test for a step above 0 also keeps
        // the remainder from dividing by zero.
        if (previous && step && *step > 0 && dpi > *previous && dpi < entry && (dpi - *previous) % *step == 0)
            return true;
        previous = entry;
        // A marker holds only for the gap it stands in. Kept, the step would also open the range
        // up to the next value, which has no marker before it.
        step.reset();
    }
    return false;
}

bool VirtualMouse::inOnboardMode() const {
    // The mode counts only if the feature is listed. It starts at 1, so without the first test a
    // mouse lacking onboard profiles would refuse rate changes until a mode it does not offer was
    // written.
    return state_.lists(FeatureId::onboardProfiles) && state_.onboardMode == 1;
}

Report VirtualMouse::adjustableDpi(const Request& r) {
    auto& d = state_.dpi;
    // Function 0 is exempt because it only asks for the number of sensors, so its first parameter
    // is not a sensor number.
    if (r.function() != 0 && r.param(0) != 0) return r.badArgument();  // one sensor
    switch (r.function()) {
        case 0: return r.reply({0x01});
        case 1: {  // the list from byte 5: seven entries fit, then the end
            Report out = r.reply({0x00});
            std::size_t at = paramsAt + 1;
            for (auto entry : d.list) {
                // Entries are written whole or not at all. The list 200, step 50, 4000 fills bytes
                // 5 to 10 with 00 C8 E0 32 0F A0, and the zeros after it mark the end.
                if (at + 2 > longLength - 1) break;
                out[at++] = hi(entry);
                out[at++] = lo(entry);
            }
            return out;
        }
        case 2: return r.reply({0x00, hi(d.current), lo(d.current), hi(d.defaultDpi), lo(d.defaultDpi)});
        case 3: {
            const std::uint16_t dpi = r.param16(1);
            // Checked before the write, so a refused value leaves the current DPI as it was.
            if (!dpiAllowed(dpi)) return r.badArgument();
            d.current = dpi;
            return r.reply({0x00, hi(dpi), lo(dpi)});
        }
        default: return r.badFunction();
    }
}

Report VirtualMouse::extendedDpi(const Request& r) {
    auto& d = state_.dpi;
    if (r.function() != 0 && r.param(0) != 0) return r.badArgument();  // one sensor
    switch (r.function()) {
        case 0: return r.reply({0x01});
        case 1: return r.reply({0x00});
        case 2: {  // pages of 13 bytes from byte 7, cut from the list and its end marker
            const std::uint8_t direction = r.param(1);
            const std::uint8_t page = r.param(2);
            if (page > lastDpiPage) return r.badArgument();
            std::vector<std::uint8_t> bytes;
            for (auto entry : d.list) {
                bytes.push_back(hi(entry));
                bytes.push_back(lo(entry));
            }
            bytes.push_back(0);
            bytes.push_back(0);
            Report out = r.reply({0x00, direction, page});
            for (std::size_t i = 0; i < dpiPageLength; ++i) {
                // Pages cut the bytes, not the entries: with 13 bytes a page, the seventh entry
                // has its high byte last on page 0 and its low byte first on page 1, so a reader
                // must join pages before decoding. Bytes past the end marker stay 0.
                const std::size_t from = page * dpiPageLength + i;
                if (from < bytes.size()) out[7 + i] = bytes[from];
            }
            return out;
        }
        case 5:
            // The state holds one current and one default DPI, so both are sent twice.
            return r.reply({0x00, hi(d.current), lo(d.current), hi(d.current), lo(d.current), hi(d.defaultDpi),
                            lo(d.defaultDpi), hi(d.defaultDpi), lo(d.defaultDpi), d.liftOff});
        case 6: {
            const std::uint16_t x = r.param16(1);
            if (!dpiAllowed(x)) return r.badArgument();
            d.current = x;
            // A lift-off byte of 0 keeps the stored setting, and the reply shows the one in force.
            if (r.param(5) != 0) d.liftOff = r.param(5);
            return r.reply({0x00, hi(x), lo(x), r.param(3), r.param(4), d.liftOff});
        }
        default: return r.badFunction();
    }
}

Report VirtualMouse::reportRate(const Request& r) {
    auto& rate = state_.reportRate;
    switch (r.function()) {
        case 0: return r.reply({rate.intervalMask});
        case 1: return r.reply({rate.intervalMs});
        case 2: {
            // The onboard profile owns the rate until the host takes over.
            if (inOnboardMode()) return r.badArgument();
            const std::uint8_t ms = r.param(0);
            // The range test comes first because an interval of 0 would shift by a negative count.
            // A mask of 0x8B has bits 0, 1, 3 and 7 set and so offers 1, 2, 4 and 8 ms; 3 ms is
            // refused.
            if (ms < 1 || ms > 8 || !(rate.intervalMask & (1u << (ms - 1)))) return r.badArgument();
            rate.intervalMs = ms;
            return r.reply({ms});
        }
        default: return r.badFunction();
    }
}

Report VirtualMouse::extendedReportRate(const Request& r) {
    auto& rate = state_.reportRate;
    switch (r.function()) {
        case 0: return r.reply({0x00});
        case 1: return r.reply({hi(rate.rateMask), lo(rate.rateMask)});
        case 2: return r.reply({rate.rateIndex});
        case 3: {
            if (inOnboardMode()) return r.badArgument();
            const std::uint8_t index = r.param(0);
            // Bounded to the 16 bits of the mask before shifting. A mask of 0x000F offers indexes
            // 0 to 3, so 4 is refused.
            if (index > 15 || !(rate.rateMask & (1u << index))) return r.badArgument();
            rate.rateIndex = index;
            return r.reply({index});
        }
        default: return r.badFunction();
    }
}

Report VirtualMouse::onboardProfiles(const Request& r) {
    switch (r.function()) {
        case 0: return r.reply({0x01, 0x01, 0x05});  // memory model, profile format, five profiles
        case 1: {
            const std::uint8_t mode = r.param(0);
            if (mode != 1 && mode != 2) return r.badArgument();
            // Writing 2 is what lets both report rate features accept a new rate; writing 1 locks
            // them again and leaves the current rate in place.
            state_.onboardMode = mode;
            return r.reply({mode});
        }
        case 2: return r.reply({state_.onboardMode});
        default: return r.badFunction();
    }
}

Report VirtualMouse::reprogControls(const Request& r) {
    auto& controls = state_.controls;
    switch (r.function()) {
        case 0: return r.reply({static_cast<std::uint8_t>(controls.size())});
        case 1: {
            // This function takes a position in the control list, while functions 2 and 3 take a
            // control id. A host walks positions from 0 to the count minus one to learn the ids.
            const std::size_t i = r.param(0);
            if (i >= controls.size()) return r.badArgument();
            const auto& c = controls[i];
            return r.reply({hi(c.cid), lo(c.cid), hi(c.taskId), lo(c.taskId), c.flags, c.position, c.group,
                            c.groupMask, c.additionalFlags});
        }
        case 2: {
            const auto* c = state_.control(r.param16(0));
            if (!c) return r.badArgument();
            const std::uint8_t flags = static_cast<std::uint8_t>((c->diverted ? reportsDiverted : 0) |
                                                                 (c->rawXYDiverted ? reportsRawXY : 0));
            return r.reply({hi(c->cid), lo(c->cid), flags, hi(c->remap), lo(c->remap)});
        }
        case 3: {
            auto* c = state_.control(r.param16(0));
            if (!c) return r.badArgument();
            const std::uint8_t flags = r.param(2);
            const std::uint16_t remap = r.param16(3);
            // A value bit counts only with its valid bit: 0x03 diverts, 0x02 ends the divert, and
            // 0x01 alone changes nothing.
            const bool divert = flags & divertBit;
            const bool rawXY = flags & rawXYBit;
            // The tests for both diverts and the remap target come before the first write, so a
            // refused request changes nothing.
            if ((flags & divertValid) && divert && !c->divertable()) return r.badArgument();
            if ((flags & rawXYValid) && rawXY && !c->canReportRawXY()) return r.badArgument();
            if (remap != 0 && !state_.control(remap)) return r.badArgument();
            if (flags & divertValid) c->diverted = divert;
            if (flags & rawXYValid) c->rawXYDiverted = rawXY;
            // A target of 0 keeps the present remap; the control's own id removes it.
            if (remap != 0) c->remap = remap == c->cid ? 0 : remap;
            // A control whose divert ends while it is held must leave the list, or later button
            // events would still name it and its release would send one.
            if (!c->diverted) std::erase(heldOrder_, c->cid);
            return r.reply({r.param(0), r.param(1), flags, r.param(3), r.param(4)});
        }
        default: return r.badFunction();
    }
}

Report VirtualMouse::smartShift(const Request& r, std::uint8_t getFn, std::uint8_t setFn) {
    auto& s = state_.smartShift;
    const std::uint8_t fn = r.function();
    if (fn == getFn) return r.reply({s.mode, s.autoDisengage, s.torque});
    if (fn == setFn) {
        // Modes above 2 are refused before anything is stored. Parameters 0, 20, 0 change only the
        // automatic disengage value, and the reply carries the three settings now in force.
        const std::uint8_t mode = r.param(0);
        if (mode > 2) return r.badArgument();
        // A byte of 0 leaves that setting as it is.
        if (mode != 0) s.mode = mode;
        if (r.param(1) != 0) s.autoDisengage = r.param(1);
        if (r.param(2) != 0) s.torque = r.param(2);
        return r.reply({s.mode, s.autoDisengage, s.torque});
    }
    if (fn == 0 && getFn == 1) return r.reply({0x01});  // 0x2111 capabilities: torque settable
    return r.badFunction();
}

Report VirtualMouse::hiResWheel(const Request& r) {
    switch (r.function()) {
        case 0: return r.reply({0x08, 0x04});  // 8 high-resolution steps per notch; invertible
        case 1: return r.reply({state_.hiResWheelMode});
        case 2:
            // Only the low three bits are kept, and the reply shows the masked value: 0x0F is
            // stored and answered as 0x07.
            state_.hiResWheelMode = r.param(0) & 0x07;
            return r.reply({state_.hiResWheelMode});
        // Derived from the SmartShift state rather than stored, so a mode written through that
        // feature shows here at once.
        case 3: return r.reply({static_cast<std::uint8_t>(state_.smartShift.mode == 2 ? 1 : 0)});
        default: return r.badFunction();
    }
}

Report VirtualMouse::thumbWheel(const Request& r) {
    auto& t = state_.thumbWheel;
    switch (r.function()) {
        case 0: return r.reply({0x00, 0x0F, 0x00, 0x12});  // native and diverted resolution
        case 1: return r.reply({t.reporting, t.direction, 0x00});
        case 2:
            t.reporting = r.param(0) & 0x01;
            t.direction = r.param(1) & 0x01;
            return r.reply({t.reporting, t.direction});
        default: return r.badFunction();
    }
}

// Describes the whole set of held, diverted controls rather than a single change. Holding 0x0052
// and then 0x0053 puts 00 52 00 53 from byte 4; with nothing held the slots are zero. A fifth
// control is left out until an earlier one is released and the rest move up.
Report VirtualMouse::buttonsEvent(std::uint8_t device) const {
    Report e(longLength, 0);
    e[0] = longReportId;
    e[1] = device;
    e[2] = state_.indexOf(FeatureId::reprogControlsV4);
    e[3] = buttonsEventNumber << 4;
    for (std::size_t slot = 0; slot < std::min(heldSlots, heldOrder_.size()); ++slot) {
        e[4 + 2 * slot] = hi(heldOrder_[slot]);
        e[5 + 2 * slot] = lo(heldOrder_[slot]);
    }
    return e;
}

std::vector<Report> VirtualMouse::press(std::uint8_t device, std::uint16_t cid) {
    auto* c = state_.control(cid);
    // Pressing a control that is already held does nothing, so it is neither counted nor listed
    // twice.
    if (!c || c->held) return {};
    c->held = true;
    if (!c->diverted || !state_.lists(FeatureId::reprogControlsV4)) {
        ++native_.presses[cid];
        return {};
    }
    heldOrder_.push_back(cid);
    return {buttonsEvent(device)};
}

std::vector<Report> VirtualMouse::release(std::uint8_t device, std::uint16_t cid) {
    auto* c = state_.control(cid);
    if (!c || !c->held) return {};
    c->held = false;
    // The list decides, not the divert flag, which the host may have changed since the press. A
    // control pressed natively and diverted while held was never reported, so its release sends
    // nothing.
    const bool wasReported = std::find(heldOrder_.begin(), heldOrder_.end(), cid) != heldOrder_.end();
    std::erase(heldOrder_, cid);
    if (!wasReported) return {};
    return {buttonsEvent(device)};
}

std::vector<Report> VirtualMouse::move(std::uint8_t device, std::int32_t dx, std::int32_t dy) {
    // Holding the control is not enough: the divert and the raw motion divert must both be on, and
    // on the same control.
    const bool raw = std::any_of(state_.controls.begin(), state_.controls.end(), [](const VirtualControl& c) {
        return c.held && c.diverted && c.rawXYDiverted;
    });
    if (!raw) {
        native_.dx += dx;
        native_.dy += dy;
        return {};
    }
    std::vector<Report> events;
    std::int64_t restX = dx, restY = dy;
    // The body runs at least once, so a move of 0, 0 still sends one event. A move of 40000, 5
    // becomes 32767, 5 and then 7233, 0.
    do {
        const auto stepX = static_cast<std::int16_t>(std::clamp<std::int64_t>(restX, -32767, 32767));
        const auto stepY = static_cast<std::int16_t>(std::clamp<std::int64_t>(restY, -32767, 32767));
        restX -= stepX;
        restY -= stepY;
        Report e(longLength, 0);
        e[0] = longReportId;
        e[1] = device;
        e[2] = state_.indexOf(FeatureId::reprogControlsV4);
        e[3] = rawXYEventNumber << 4;
        // The cast keeps the two's complement bits, so a step of -1 is sent as 0xFF, 0xFF.
        e[4] = hi(static_cast<std::uint16_t>(stepX));
        e[5] = lo(static_cast<std::uint16_t>(stepX));
        e[6] = hi(static_cast<std::uint16_t>(stepY));
        e[7] = lo(static_cast<std::uint16_t>(stepY));
        events.push_back(std::move(e));
    } while (restX != 0 || restY != 0);
    return events;
}

void VirtualMouse::reconnected() {
    for (auto& c : state_.controls) {
        c.diverted = false;
        c.rawXYDiverted = false;
        // Held controls count as let go, so a release arriving after the link is back sends
        // nothing and the next press is taken as new.
        c.held = false;
    }
    // Cleared along with the flags; an id left here would appear in the next button event.
    heldOrder_.clear();
}

}  // namespace kestrilo::platform::sim
