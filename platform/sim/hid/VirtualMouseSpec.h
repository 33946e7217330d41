#pragma once
// Everything a virtual Logitech mouse is: its name, which HID++ 2.0 features
// it lists at which index, and the state each feature reports. A scenario
// file fills it; a VirtualMouse starts from it and changes it as it is
// written to, so the same record also describes the mouse's current state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::platform::sim {

// HID++ 2.0 feature ids the virtual mice implement. Written here again rather
// than taken from core/hidpp: the virtual mice are a twin of the devices,
// and a twin that shared the codec's numbers would agree with its mistakes.
namespace FeatureId {
inline constexpr std::uint16_t root = 0x0000;
inline constexpr std::uint16_t featureSet = 0x0001;
inline constexpr std::uint16_t firmwareInfo = 0x0003;
inline constexpr std::uint16_t deviceName = 0x0005;
inline constexpr std::uint16_t batteryVoltage = 0x1001;
inline constexpr std::uint16_t unifiedBattery = 0x1004;
inline constexpr std::uint16_t reprogControlsV4 = 0x1B04;
inline constexpr std::uint16_t smartShift = 0x2110;
inline constexpr std::uint16_t smartShiftEnhanced = 0x2111;
inline constexpr std::uint16_t hiResWheel = 0x2121;
inline constexpr std::uint16_t thumbWheel = 0x2150;
inline constexpr std::uint16_t adjustableDpi = 0x2201;
inline constexpr std::uint16_t extendedDpi = 0x2202;
inline constexpr std::uint16_t reportRate = 0x8060;
inline constexpr std::uint16_t extendedReportRate = 0x8061;
inline constexpr std::uint16_t onboardProfiles = 0x8100;
}  // namespace FeatureId

// One reprogrammable control and how it reports now.
struct VirtualControl {
    std::uint16_t cid = 0;
    std::uint16_t taskId = 0;
    std::uint8_t flags = 0;            // 0x20: divertable
    std::uint8_t additionalFlags = 0;  // 0x01: can report raw motion
    std::uint8_t position = 0;
    std::uint8_t group = 0;
    std::uint8_t groupMask = 0;
    // Reporting state: diverted controls send events instead of acting.
    bool diverted = false;
    bool rawXYDiverted = false;
    std::uint16_t remap = 0;  // 0: not remapped
    bool held = false;

    [[nodiscard]] bool divertable() const { return (flags & 0x20) != 0; }
    [[nodiscard]] bool canReportRawXY() const { return (additionalFlags & 0x01) != 0; }
    friend bool operator==(const VirtualControl&, const VirtualControl&) = default;
};

struct VirtualMouseSpec {
    std::string name;
    std::uint16_t productId = 0;  // the wireless product id, or the Bluetooth / USB product id
    // Feature ids by index: entry i is at feature index i + 1 (the root is 0).
    std::vector<std::uint16_t> features;
    // The version each feature reports (0 when not given).
    std::map<std::uint16_t, std::uint8_t> featureVersions;
    // What the device name feature says the device is: 0 keyboard, 3 mouse.
    std::uint8_t deviceType = 3;

    struct UnifiedBattery {
        std::uint8_t percent = 100;
        std::uint8_t level = 0x08;  // level bits: 1 critical, 2 low, 4 good, 8 full
        std::uint8_t status = 0;    // 0 discharging, 1 charging, 2 charging slowly, 3 full, 4 error
        bool externalPower = false;
        friend bool operator==(const UnifiedBattery&, const UnifiedBattery&) = default;
    } unifiedBattery;

    struct BatteryVoltage {
        std::uint16_t millivolts = 4000;
        std::uint8_t flags = 0;  // 0x80 charging (with 0x01 full), bit 7 external power
        friend bool operator==(const BatteryVoltage&, const BatteryVoltage&) = default;
    } batteryVoltage;

    struct Dpi {
        std::uint16_t current = 1000;
        std::uint16_t defaultDpi = 1000;
        // The DPI list as the mouse sends it: values, and step markers
        // (0xE000 or'ed with the step) between them. A marker between two
        // values makes a range settable in that step; values without a
        // marker between them are settable alone.
        std::vector<std::uint16_t> list = {200, 0xE000 | 50, 4000};
        std::uint8_t liftOff = 2;
        friend bool operator==(const Dpi&, const Dpi&) = default;
    } dpi;

    struct ReportRate {
        std::uint8_t intervalMask = 0x8B;  // 0x8060: bit i offers an interval of i + 1 ms
        std::uint8_t intervalMs = 8;
        std::uint16_t rateMask = 0x000F;   // 0x8061: bit i offers rate index i (125 ... 8000 Hz)
        std::uint8_t rateIndex = 3;
        friend bool operator==(const ReportRate&, const ReportRate&) = default;
    } reportRate;

    std::uint8_t onboardMode = 1;  // 1 onboard, 2 host

    struct SmartShift {
        std::uint8_t mode = 2;            // 1 free spin, 2 ratchet
        std::uint8_t autoDisengage = 10;  // 1...254 automatic, 0xFF never
        std::uint8_t torque = 50;
        friend bool operator==(const SmartShift&, const SmartShift&) = default;
    } smartShift;

    std::uint8_t hiResWheelMode = 0x02;  // bit 2: inverted

    struct ThumbWheel {
        std::uint8_t reporting = 0;  // 1: diverted
        std::uint8_t direction = 0;  // bit 0: inverted
        friend bool operator==(const ThumbWheel&, const ThumbWheel&) = default;
    } thumbWheel;

    std::vector<VirtualControl> controls;

    [[nodiscard]] bool lists(std::uint16_t feature) const;
    // The feature index of `feature`, 0 when not listed (and for the root).
    [[nodiscard]] std::uint8_t indexOf(std::uint16_t feature) const;
    // The feature at `index`: the root at 0, nothing beyond the list.
    [[nodiscard]] std::optional<std::uint16_t> featureAt(std::uint8_t index) const;
    [[nodiscard]] std::uint8_t versionOf(std::uint16_t feature) const;
    [[nodiscard]] VirtualControl* control(std::uint16_t cid);
    [[nodiscard]] const VirtualControl* control(std::uint16_t cid) const;

    friend bool operator==(const VirtualMouseSpec&, const VirtualMouseSpec&) = default;
};

}  // namespace kestrilo::platform::sim
