// Reading one live mouse into its MouseInfo record.

#include <fmt/format.h>

#include "app/mouse/MouseService.h"
#include "core/hidpp/Hidpp.h"
#include "core/store/Diag.h"
#include "core/text/Utf8.h"

namespace kestrilo {

namespace {

using Hidpp::Byte;
namespace Feature = Hidpp::Feature;

}  // namespace

// One empty result stands for two cases: the mouse does not list the feature, or the lookup itself
// failed. Callers that only need an index take this; readInvert asks the channel directly because
// its log line tells the two apart.
std::optional<Hidpp::Byte> MouseService::indexOf(const Channel& channel, Byte device, std::uint16_t feature) {
    auto lookup = channel->featureIndex(device, feature);
    return lookup ? *lookup : std::nullopt;
}

// Two kinds of value are kept apart. DPI list, supported rates, keyboard type and a name already
// given are read once, when the mouse is new or was offline; battery, DPI, report rate, onboard
// mode, SmartShift and wheel directions are read at every call. A prior with online set to false
// therefore forces the full read, which poll() uses when a mouse turns up on another interface.
MouseInfo MouseService::read(const Channel& channel, Byte device, const std::string& id,
                             const std::optional<MouseInfo>& prior) {
    std::optional<MouseInfo> base;
    if (prior && prior->online) {
        base = *prior;
        // A mouse still carrying the fallback name is asked for its name
        // again, so that its own settings can reach it.
        if (unnamed_.contains(id)) {
            if (auto name = readName(channel, device)) {
                base->name = *name;
                unnamed_.erase(id);
            }
        }
    } else {
        // Read once and used twice, for the range here and the choices below, which spares the
        // mouse a second run of paged calls.
        const auto dpiList = readDpiList(channel, device);
        const auto range = Hidpp::dpiRange(dpiList);
        auto name = readName(channel, device);
        // Without an answer the name is a guess (the fallback, or what was
        // last read under this id, which may now be another mouse): it is
        // asked again until the mouse says it.
        if (name) {
            unnamed_.erase(id);
        } else {
            unnamed_.insert(id);
        }
        if (!name) name = prior ? prior->name : std::string("Logitech mouse");
        const auto& receiver = channel->receiver();
        // The index cableDevice stands for a cable only off Bluetooth; a Bluetooth mouse keeps the
        // receiver's name whatever its index.
        const std::string receiverText =
            receiver.bluetooth || device != Hidpp::cableDevice ? receiver.name : std::string("Cable");
        // A fresh record drops the readings of an offline prior, of which only the name may carry
        // over. If a read below fails, the field stays at its initial value instead of showing an
        // old one.
        base.emplace(id, *name, receiverText);
        base->canSetDpi =
            indexOf(channel, device, Feature::extendedDpi) || indexOf(channel, device, Feature::adjustableDpi);
        base->supportedReportRatesHz = readSupportedRates(channel, device);
        base->dpiMin = range.min;
        base->dpiMax = range.max;
        base->dpiStep = range.step;
        base->dpiChoices = Hidpp::dpiChoices(dpiList);
        base->keyboard = readsAsKeyboard(channel, device);
    }
    MouseInfo info = std::move(*base);
    info.online = true;

    // The battery, DPI, rate and onboard readers write only what they got an answer for, so with
    // an online prior a failed call leaves the last known value. The SmartShift and wheel readers
    // also change their field when they find no feature index.
    readBattery(channel, device, info);
    readDpi(channel, device, info);
    readReportRate(channel, device, info);
    readOnboardMode(channel, device, info);
    readSmartShift(channel, device, info);
    for (const auto wheel : allWheels) readInvert(wheel, channel, device, info);
    return info;
}

// The unified feature wins when both are listed. The index decides, not the reply: if the unified
// call fails, the voltage feature is not tried.
void MouseService::readBattery(const Channel& channel, Byte device, MouseInfo& info) {
    std::optional<Hidpp::Battery> battery;
    if (auto index = indexOf(channel, device, Feature::unifiedBattery)) {
        if (auto reply = channel->call(device, *index, Hidpp::UnifiedBattery::getStatus)) {
            battery = Hidpp::unifiedBattery(*reply);
        }
    } else if (auto index = indexOf(channel, device, Feature::batteryVoltage)) {
        if (auto reply = channel->call(device, *index, Hidpp::BatteryVoltage::getVoltage)) {
            battery = Hidpp::voltageBattery(*reply);
        }
    }
    // All five fields are written together or not at all, so a percentage is not paired with the
    // charging state of a different reading.
    if (battery) {
        info.battery = battery->percent;
        info.batteryApproximate = battery->approximate;
        info.charging = battery->charging;
        info.externalPower = battery->externalPower;
        info.full = battery->full;
    }
}

void MouseService::readDpi(const Channel& channel, Byte device, MouseInfo& info) {
    std::optional<Hidpp::DpiReading> dpi;
    // Both DPI features take the sensor number as their argument; the first sensor is the one
    // shown.
    const Byte sensor[] = {0};
    if (auto index = indexOf(channel, device, Feature::extendedDpi)) {
        if (auto reply = channel->call(device, *index, Hidpp::ExtendedDpi::getSensorDpi, sensor)) {
            dpi = Hidpp::extendedDpi(*reply);
        }
    } else if (auto index = indexOf(channel, device, Feature::adjustableDpi)) {
        if (auto reply = channel->call(device, *index, Hidpp::AdjustableDpi::getSensorDpi, sensor)) {
            dpi = Hidpp::adjustableDpi(*reply);
        }
    }
    if (dpi) {
        info.dpi = dpi->dpi;
        info.defaultDpi = dpi->defaultDpi;
    }
}

void MouseService::readOnboardMode(const Channel& channel, Byte device, MouseInfo& info) {
    if (auto index = indexOf(channel, device, Feature::onboardProfiles)) {
        if (auto reply = channel->call(device, *index, Hidpp::OnboardProfiles::getMode)) {
            const Byte mode = (*reply)[Hidpp::OnboardProfiles::modeAt];
            // The field has three states. A mode byte that is neither of the two known values
            // leaves it as it was, so an unexpected reply is not taken for host mode.
            if (mode == Hidpp::OnboardProfiles::onboardMode) info.onboard = true;
            if (mode == Hidpp::OnboardProfiles::hostMode) info.onboard = false;
        }
    }
}

// Index and function number are chosen as a pair, because a function number only has meaning
// within its own feature. The enhanced feature is preferred when both are listed.
void MouseService::readSmartShift(const Channel& channel, Byte device, MouseInfo& info) {
    std::optional<Byte> wheelIndex;
    Byte wheelRead = 0;
    if (auto index = indexOf(channel, device, Feature::smartShiftEnhanced)) {
        wheelIndex = index;
        wheelRead = Hidpp::SmartShiftEnhanced::getMode;
    } else if (auto index = indexOf(channel, device, Feature::smartShift)) {
        wheelIndex = index;
        wheelRead = Hidpp::SmartShift::getMode;
    }
    if (!wheelIndex) {
        info.smartShift = SmartShiftState::unsupported();
    } else if (auto reply = channel->call(device, *wheelIndex, wheelRead)) {
        info.smartShift = Hidpp::smartShiftState(*reply);
    } else if (!info.smartShift.supported) {
        // The feature is there but its read failed and nothing was known before: support is
        // recorded with mode and sensitivity unknown. A state already known as supported is kept
        // instead.
        info.smartShift = SmartShiftState{.supported = true, .wheelMode = std::nullopt, .automatic = false,
                                          .sensitivity = std::nullopt};
    }
}

void MouseService::readInvert(Wheel wheel, const Channel& channel, Byte device, MouseInfo& info) {
    const bool scroll = wheel == Wheel::scroll;
    // A reference into info, so assigning or resetting it changes the caller's record directly.
    std::optional<bool>& field = scroll ? info.invertScroll : info.invertThumbWheel;
    const std::string word = scroll ? "scroll" : "thumb wheel";

    const auto lookup = channel->featureIndex(device, scroll ? Feature::hiResWheel : Feature::thumbWheel);
    // Two layers are tested: lookup holds an error or an answer, and the answer may be that the
    // feature is not listed. Only past both does **lookup give an index.
    if (lookup && *lookup) {
        const Byte getter = scroll ? Hidpp::HiResWheel::getMode : Hidpp::ThumbWheel::getStatus;
        auto reply = channel->call(device, **lookup, getter);
        const auto inverted = reply ? (scroll ? Hidpp::wheelInverted(*reply) : Hidpp::thumbWheelInverted(*reply))
                                    : std::nullopt;
        // A reply that cannot be decoded is treated like a failed call: it is logged, with "?" in
        // place of an error text, and the field keeps its last value.
        if (inverted) {
            field = inverted;
        } else {
            Diag::log([&] {
                return fmt::format("mouse: {} {}: {} direction read FAILED ({})", info.id, info.name, word,
                                   reply ? std::string("?") : reply.error().message);
            });
        }
        return;
    }
    // Said once: when first read, and when a direction that was known goes.
    if (field || !known_.contains(info.id)) {
        Diag::log([&] {
            return fmt::format("mouse: {} {}: no {} ({})", info.id, info.name, scroll ? "HiResWheel" : "ThumbWheel",
                               lookup ? std::string("not listed") : lookup.error().message);
        });
    }
    field.reset();
}

// Returns the raw list bytes for Hidpp::dpiRange and Hidpp::dpiChoices to decode. The result is
// empty when no DPI feature is found or the first call fails.
Hidpp::Bytes MouseService::readDpiList(const Channel& channel, Byte device) {
    Hidpp::Bytes list;
    if (auto index = indexOf(channel, device, Feature::extendedDpi)) {
        for (Byte page = 0; page <= Hidpp::ExtendedDpi::lastPage; ++page) {
            const auto args = Hidpp::ExtendedDpi::getDpiListArgs(page);
            auto reply = channel->call(device, *index, Hidpp::ExtendedDpi::getDpiList, args);
            // The pages read so far are kept, so a late failure shortens the list but does not
            // discard it.
            if (!reply) break;
            list.insert(list.end(), reply->begin() + Hidpp::ExtendedDpi::pageAt, reply->end());
            // Two zero bytes at the end of a page close the list: a page ending in 03 20 leads to
            // the next one, a page ending in 00 00 stops the loop. The zeros are already in the
            // list by then.
            const auto n = reply->size();
            if ((*reply)[n - 2] == 0 && (*reply)[n - 1] == 0) break;
        }
        return list;
    }
    if (auto index = indexOf(channel, device, Feature::adjustableDpi)) {
        const Byte sensor[] = {Hidpp::AdjustableDpi::sensor};
        if (auto reply = channel->call(device, *index, Hidpp::AdjustableDpi::getSensorDpiList, sensor)) {
            list.assign(reply->begin() + Hidpp::AdjustableDpi::listAt, reply->end());
        }
    }
    return list;
}

// Each failed step answers false, so only the mouse's own type byte can make it a keyboard.
bool MouseService::readsAsKeyboard(const Channel& channel, Byte device) {
    const auto index = indexOf(channel, device, Feature::deviceName);
    if (!index) return false;
    const auto reply = channel->call(device, *index, Hidpp::DeviceName::getType);
    return reply && (*reply)[Hidpp::DeviceName::typeAt] == Hidpp::DeviceName::keyboardType;
}

std::optional<std::string> MouseService::readName(const Channel& channel, Byte device) {
    const auto index = indexOf(channel, device, Feature::deviceName);
    if (!index) return std::nullopt;
    const auto length = channel->call(device, *index, Hidpp::DeviceName::getLength);
    if (!length) return std::nullopt;
    // The length is a single byte, so n is at most 255 and the offset cast below loses nothing.
    const std::size_t n = (*length)[Hidpp::DeviceName::lengthAt];
    std::string bytes;
    while (bytes.size() < n) {
        const Byte offset[] = {static_cast<Byte>(bytes.size())};
        const auto chunk = channel->call(device, *index, Hidpp::DeviceName::getName, offset);
        if (!chunk) return std::nullopt;
        // The smallest of what is still due, what a chunk can hold and what this reply brought. If
        // a chunk holds 16 bytes, a length of 20 is read as 16 at offset 0 and 4 at offset 16.
        const std::size_t take = std::min({n - bytes.size(), Hidpp::DeviceName::chunkLength,
                                           chunk->size() - Hidpp::DeviceName::chunkAt});
        bytes.append(chunk->begin() + Hidpp::DeviceName::chunkAt, chunk->begin() + Hidpp::DeviceName::chunkAt + take);
    }
    // Sanitized only after the chunks are joined: a multi-byte character may be split between two
    // of them, and each half alone would be invalid.
    std::string name = text::sanitizedUtf8(bytes);
    const auto isPadding = [](char c) { return c == '\0' || c == ' '; };
    while (!name.empty() && isPadding(name.back())) name.pop_back();
    std::size_t start = 0;
    while (start < name.size() && isPadding(name[start])) ++start;
    name.erase(0, start);
    // A name of nothing but padding counts as no answer, so read() uses its fallback and asks
    // again later.
    if (name.empty()) return std::nullopt;
    return name;
}

std::vector<std::int64_t> MouseService::readSupportedRates(const Channel& channel, Byte device) {
    if (auto index = indexOf(channel, device, Feature::extendedReportRate)) {
        auto reply = channel->call(device, *index, Hidpp::ExtendedReportRate::getRateList);
        // An extended feature that fails to answer yields an empty list; the older feature is not
        // tried in its place.
        if (!reply) return {};
        return Hidpp::ratesFromMask(Hidpp::be16(*reply, Hidpp::ExtendedReportRate::maskAt));
    }
    if (auto index = indexOf(channel, device, Feature::reportRate)) {
        auto reply = channel->call(device, *index, Hidpp::ReportRate::getRateList);
        if (!reply) return {};
        return Hidpp::legacyRates((*reply)[Hidpp::ReportRate::maskAt]);
    }
    return {};
}

void MouseService::readReportRate(const Channel& channel, Byte device, MouseInfo& info) {
    if (auto index = indexOf(channel, device, Feature::extendedReportRate)) {
        if (auto reply = channel->call(device, *index, Hidpp::ExtendedReportRate::getRate)) {
            info.reportRateHz = Hidpp::reportRateHz((*reply)[Hidpp::ExtendedReportRate::indexAt]);
        }
        return;
    }
    if (auto index = indexOf(channel, device, Feature::reportRate)) {
        if (auto reply = channel->call(device, *index, Hidpp::ReportRate::getRate)) {
            const Byte period = (*reply)[Hidpp::ReportRate::intervalAt];
            // The mouse gives an interval in milliseconds: 8 becomes 125 Hz and 1 becomes 1000 Hz.
            // Zero cannot be divided by and leaves the rate as it was.
            if (period != 0) info.reportRateHz = 1000 / period;
        }
    }
}

}  // namespace kestrilo
