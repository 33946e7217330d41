// Writing a model's wanted settings into one mouse.

#include <algorithm>

#include <fmt/format.h>

#include "app/mouse/MouseService.h"
#include "core/hidpp/Hidpp.h"
#include "core/store/Diag.h"

namespace kestrilo {

namespace {

using Hidpp::Byte;
namespace Feature = Hidpp::Feature;

// Lets the loops over `allWheels` in applyTo treat both wheels alike. An absent value means that
// the direction was not read from this mouse.
std::optional<bool>& field(MouseInfo& info, MouseService::Wheel wheel) {
    return wheel == MouseService::Wheel::scroll ? info.invertScroll : info.invertThumbWheel;
}

// Absent both when there are no settings at all and when they say nothing about this wheel. The
// give-back loop in applyTo relies on the two looking the same.
std::optional<bool> field(const std::optional<DeviceSettings>& settings, MouseService::Wheel wheel) {
    if (!settings) return std::nullopt;
    return wheel == MouseService::Wheel::scroll ? settings->invertScroll : settings->invertThumbWheel;
}

std::string orDash(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "-"; }

}  // namespace

// Asked before a write, with the text of what would be set, so that a read-only service logs what
// it leaves undone. write(), setInvert(), setDpi() and setReportRate() do not ask it themselves:
// their caller must.
bool MouseService::mayWrite(const MouseInfo& info, const std::string& what) {
    if (access == Access::readOnly) {
        Diag::log([&] { return fmt::format("mouse: {} {}: sandbox, not setting {}", info.id, info.name, what); });
        return false;
    }
    return true;
}

// Sends one setter and logs its outcome under the mouse's id. A failure is only logged and handed
// back in the reply, so a caller that needs the write to have worked has to look at it.
HidppChannel::Reply MouseService::write(const Channel& channel, Byte device, Byte featureIndex, Byte function,
                                        Hidpp::ByteView args, const MouseInfo& info, const std::string& what) {
    const auto result = channel->call(device, featureIndex, function, args);
    Diag::log([&] {
        return fmt::format("mouse: {} {}: set {}{}", info.id, info.name, what,
                           result ? "" : fmt::format(" FAILED ({})", result.error().message));
    });
    return result;
}

// Works on its own copy of the record: each setting is compared with what the mouse was read to
// have, and only a difference is written. After a write the mouse is read again, so later steps
// and the returned record rest on its own state and not on what was sent.
MouseInfo MouseService::applyTo(const Channel& channel, Byte device, MouseInfo record,
                                const std::optional<DeviceSettings>& settings) {
    // Needed on both roads below: back to onboard mode when there are no settings, and to host
    // mode before a resolution or rate is written. When absent, both switches are skipped.
    const auto onboardIndex = indexOf(channel, device, Feature::onboardProfiles);

    // Give back a direction this process inverted once nobody asks for it.
    for (const auto wheel : allWheels) {
        if (field(settings, wheel)) continue;
        const auto here = invertedHere_.find(wheel);
        // Only setInvert adds to this set, after a successful write. A mouse found inverted
        // without such a write keeps its direction.
        if (here == invertedHere_.end() || !here->second.contains(record.id)) continue;
        // Not read or already standard: nothing is written, and the mouse stays in the set, so a
        // later apply can still give the direction back.
        if (field(record, wheel) != true) continue;
        if (mayWrite(record, direction(wheel, false))) setInvert(wheel, channel, device, record, false);
    }

    if (!settings) {
        // Without its name the mouse's settings cannot be looked up: giving
        // it back to its onboard profile now would undo them for good.
        if (unnamed_.contains(record.id)) return record;
        if (onboardIndex && record.onboard == false && mayWrite(record, "onboard mode")) {
            const Byte onboard[] = {Hidpp::OnboardProfiles::onboardMode};
            (void)write(channel, device, *onboardIndex, Hidpp::OnboardProfiles::setMode, onboard, record,
                        "onboard mode");
            return read(channel, device, record.id, record);
        }
        return record;
    }
    const DeviceSettings& wantedSettings = *settings;

    // SmartShift: only the automatic-shift byte is compared.
    if (wantedSettings.smartShift && record.smartShift.supported) {
        // Index and setter are chosen as a pair, since each feature has its own setter. The plain
        // feature is asked for only when the enhanced one was not found.
        std::optional<Byte> index;
        Byte setter = 0;
        if ((index = indexOf(channel, device, Feature::smartShiftEnhanced))) {
            setter = Hidpp::SmartShiftEnhanced::setMode;
        } else if ((index = indexOf(channel, device, Feature::smartShift))) {
            setter = Hidpp::SmartShift::setMode;
        }
        if (index) {
            const auto want = Hidpp::smartShiftArgs(*wantedSettings.smartShift);
            // The mouse's state goes through the same conversion as the wanted one, so the two
            // compare byte for byte. A sensitivity that was not read counts as the maximum.
            const auto current = Hidpp::smartShiftArgs(
                {record.smartShift.automatic, record.smartShift.sensitivity.value_or(Hidpp::sensitivityMax)});
            if (want[1] != current[1]) {
                const std::string what = wantedSettings.smartShift->automatic
                                             ? fmt::format("SmartShift auto at {}", want[1])
                                             : std::string("SmartShift auto off");
                if (mayWrite(record, what)) {
                    (void)write(channel, device, *index, setter, want, record, what);
                    record = read(channel, device, record.id, record);
                }
            }
        }
    }

    for (const auto wheel : allWheels) {
        const auto want = field(settings, wheel);
        if (!want) continue;
        const std::string what = direction(wheel, *want);
        const auto current = field(record, wheel);
        if (!current) {
            Diag::log([&] {
                return fmt::format("mouse: {} {}: {} direction not read, not setting {}", record.id, record.name,
                                   wheel == Wheel::scroll ? "scroll" : "thumb wheel", what);
            });
            continue;
        }
        // A mouse that already has the wanted direction does not reach setInvert, so it is not
        // noted in `invertedHere_` either.
        if (*current == *want) continue;
        if (mayWrite(record, what)) setInvert(wheel, channel, device, record, *want);
    }

    // Resolution and report rate, which need host mode. A resolution the
    // sensor's list does not allow (kept before the list was known, or
    // from another computer) is written as the nearest one it does.
    std::optional<std::int64_t> wantedDpi = wantedSettings.dpi;
    if (wantedDpi && !record.dpiChoices.empty()) {
        const auto allowed = record.dpiChoices.nearest(*wantedDpi);
        if (allowed != wantedDpi) {
            Diag::log([&] {
                return fmt::format("mouse: {} {}: {} DPI is not on its list, {} DPI instead", record.id, record.name,
                                   *wantedDpi, *allowed);
            });
        }
        // From here on the allowed value is the one compared. With a list in steps of 50, a wanted
        // 1620 becomes 1600; comparing 1620 with the mouse's 1600 would find a difference at every
        // apply and write it again.
        wantedDpi = allowed;
    }
    const bool rateSettable = indexOf(channel, device, Feature::extendedReportRate).has_value() ||
                              indexOf(channel, device, Feature::reportRate).has_value();
    // Both checks take the record as a parameter because they are asked twice: before the switch
    // to host mode and again on the record read after it.
    const auto dpiDue = [&](const MouseInfo& r) { return wantedDpi && r.canSetDpi && r.dpi != wantedDpi; };
    const auto rateDue = [&](const MouseInfo& r) {
        return wantedSettings.reportRateHz && r.reportRateHz != wantedSettings.reportRateHz && rateSettable;
    };
    // Comes before the mode switch, so a mouse with nothing to change is left in the mode it is
    // in.
    if (!dpiDue(record) && !rateDue(record)) return record;
    const std::string what =
        fmt::format("DPI {}, report rate {}", orDash(wantedDpi), orDash(wantedSettings.reportRateHz));
    // This one check covers the switch to host mode and both setters below.
    if (!mayWrite(record, what)) return record;
    if (onboardIndex && record.onboard == true) {
        const Byte host[] = {Hidpp::OnboardProfiles::hostMode};
        const bool switched =
            write(channel, device, *onboardIndex, Hidpp::OnboardProfiles::setMode, host, record, "host mode")
                .has_value();
        record = read(channel, device, record.id, record);
        // The mouse ignores resolution and rate while it follows its profile.
        if (!switched) return record;
    }
    // Stays absent when no resolution was due. Then, as after a lost answer, neither comparison
    // below matches and `refusedDpi` is left as it was.
    std::optional<DpiAnswer> dpiAnswer;
    if (dpiDue(record)) dpiAnswer = setDpi(channel, device, record, *wantedDpi);
    if (rateDue(record)) setReportRate(channel, device, record, *wantedSettings.reportRateHz);
    // The mouse's own answer is what the page shows: a refused value until
    // another is written, and the value it kept instead. The wanted value
    // stays as it is and is written again at the next apply.
    if (dpiAnswer == DpiAnswer::refused) record.refusedDpi = wantedDpi;
    if (dpiAnswer == DpiAnswer::taken) record.refusedDpi.reset();
    return read(channel, device, record.id, record);
}

// Reads the wheel's current mode and builds the new one from it, since the setter takes the mode
// as a whole and not the direction alone. `info` is updated in place; without the wheel's feature
// it stays unchanged.
void MouseService::setInvert(Wheel wheel, const Channel& channel, Byte device, MouseInfo& info, bool inverted) {
    const bool scroll = wheel == Wheel::scroll;
    const auto index = indexOf(channel, device, scroll ? Feature::hiResWheel : Feature::thumbWheel);
    if (!index) return;
    const Byte getter = scroll ? Hidpp::HiResWheel::getMode : Hidpp::ThumbWheel::getStatus;
    const auto reply = channel->call(device, *index, getter);
    std::vector<Byte> args;
    if (reply) {
        if (scroll) {
            args = {Hidpp::withInvert((*reply)[Hidpp::HiResWheel::modeAt], inverted)};
        } else if (auto thumb = Hidpp::thumbWheelArgs(*reply, inverted)) {
            args.assign(thumb->begin(), thumb->end());
        }
    }
    // Empty when the read failed or when no thumb wheel arguments could be made from the reply,
    // which the log shows as "?". Nothing is written without a known current mode.
    if (args.empty()) {
        Diag::log([&] {
            return fmt::format("mouse: {} {}: {} direction read FAILED ({})", info.id, info.name,
                               scroll ? "scroll" : "thumb wheel", reply ? std::string("?") : reply.error().message);
        });
        return;
    }
    const Byte setter = scroll ? Hidpp::HiResWheel::setMode : Hidpp::ThumbWheel::setReporting;
    // The set changes only after a successful write. A give-back that failed leaves the mouse in
    // it, so the next apply tries again while the wheel still reads as inverted.
    if (write(channel, device, *index, setter, args, info, direction(wheel, inverted))) {
        if (inverted) {
            invertedHere_[wheel].insert(info.id);
        } else if (auto here = invertedHere_.find(wheel); here != invertedHere_.end()) {
            here->second.erase(info.id);
        }
    }
    // Done after a failed write too, so that `info` follows the mouse and not the request.
    readInvert(wheel, channel, device, info);
}

MouseService::DpiAnswer MouseService::setDpi(const Channel& channel, Byte device, const MouseInfo& info,
                                             std::int64_t dpi) {
    const auto value = static_cast<std::uint16_t>(dpi);
    const std::string what = fmt::format("{} DPI", dpi);
    // Remains the result when neither resolution feature is found, so that this does not count as
    // taken.
    HidppChannel::Reply result = platform::fail(std::string(HidppChannel::noReply));
    if (auto index = indexOf(channel, device, Feature::extendedDpi)) {
        const Byte sensor[] = {Hidpp::ExtendedDpi::sensor};
        // The extended setter carries the lift-off distance along with the resolution, so the
        // current one has to be read first. The default is sent only when that read fails.
        const auto current = channel->call(device, *index, Hidpp::ExtendedDpi::getSensorDpi, sensor);
        // Keep the mouse's lift-off distance as it is.
        const Byte liftOff = current ? (*current)[Hidpp::ExtendedDpi::liftOffAt] : Hidpp::ExtendedDpi::defaultLiftOff;
        result = write(channel, device, *index, Hidpp::ExtendedDpi::setSensorDpi,
                       Hidpp::setExtendedDpiArgs(value, liftOff), info, what);
    } else if (auto index = indexOf(channel, device, Feature::adjustableDpi)) {
        result = write(channel, device, *index, Hidpp::AdjustableDpi::setSensorDpi,
                       Hidpp::AdjustableDpi::setSensorDpiArgs(value), info, what);
    }
    if (result) return DpiAnswer::taken;
    return HidppChannel::answeredWithError(result.error()) ? DpiAnswer::refused : DpiAnswer::unanswered;
}

void MouseService::setReportRate(const Channel& channel, Byte device, const MouseInfo& info, std::int64_t hz) {
    const auto& offered = info.supportedReportRatesHz;
    // An empty list rules nothing out and the rate is tried. A rate missing from a filled list is
    // logged and not written; it stays due and comes back at the next apply.
    if (!offered.empty() && std::ranges::find(offered, hz) == offered.end()) {
        Diag::log([&] { return fmt::format("mouse: {} {}: {} Hz not supported", info.id, info.name, hz); });
        return;
    }
    const std::string what = fmt::format("report rate {} Hz", hz);
    if (auto index = indexOf(channel, device, Feature::extendedReportRate)) {
        // This feature takes an index instead of a period; a rate without one is not written.
        const auto rateIndex = Hidpp::reportRateIndex(hz);
        if (!rateIndex) return;
        const Byte args[] = {*rateIndex};
        (void)write(channel, device, *index, Hidpp::ExtendedReportRate::setRate, args, info, what);
    } else if (auto index = indexOf(channel, device, Feature::reportRate)) {
        // The period is one byte of whole milliseconds: 4 Hz (250 ms) is the
        // slowest rate it holds, 1000 Hz the fastest.
        if (hz < 4 || hz > 1000) return;
        // The range check keeps zero out of the division and the result within a byte: 1000 Hz
        // gives 1, 500 Hz gives 2, 125 Hz gives 8 and 4 Hz gives 250, while 3 Hz would give 333.
        const Byte args[] = {static_cast<Byte>(1000 / hz)};
        (void)write(channel, device, *index, Hidpp::ReportRate::setRate, args, info, what);
    }
}

}  // namespace kestrilo
