/*
 * Checks how the program takes over mouse buttons through the reprogrammable-controls feature and
 * gives them back. Control infos say which buttons can be diverted, divertWrites decides which
 * writes are due, and setCidReportingArgs turns a decision into bytes. From then on controlEvent
 * reads the button and motion events, and buttonChanges compares two lists of held buttons to find
 * presses and releases. cidResetArgs undoes a divert or remap that was already set on the device.
 */
#include <gtest/gtest.h>

#include "core/hidpp/ReprogControls.h"
#include "tests/support/Hex.h"

namespace kestrilo::Hidpp {
namespace {

using test::hex;
using test::toHex;
using Ids = std::vector<std::uint16_t>;

// The gesture button: divertable (0x20) with raw motion (0x0100).
constexpr ControlInfo gesture{.cid = 0x00C3, .taskId = 0x00A9, .flags = 0x0131, .position = 7, .group = 4, .groupMask = 0};
// The mode-shift button: divertable, no raw motion.
constexpr ControlInfo modeShift{.cid = 0x00C4, .taskId = 0x009D, .flags = 0x0031, .position = 8, .group = 0, .groupMask = 0};
// The middle button: not divertable.
constexpr ControlInfo middle{.cid = 0x0052, .taskId = 0x003A, .flags = 0x0011, .position = 3, .group = 1, .groupMask = 0};

TEST(HidppReprogControls, Requests) {
    struct Row {
        const char* comment;
        Request request;
        const char* expected;
    };
    // The control id goes first, high byte before low byte, followed by one byte of reporting
    // flags. The remap bytes after it stay zero, which leaves the mapping as it is.
    const std::vector<Row> rows = {
        {"number of controls", request(1, 6, ReprogControls::getCount),
         "11 01 06 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"info of control index 3", request(1, 6, ReprogControls::getControlInfo, std::array<Byte, 1>{3}),
         "11 01 06 1A 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"reporting of 00C3", request(1, 6, ReprogControls::getControlReporting, std::array<Byte, 2>{0x00, 0xC3}),
         "11 01 06 2A 00 C3 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"divert 00C3 with raw motion",
         request(1, 6, ReprogControls::setControlReporting, setCidReportingArgs(0x00C3, Reporting::divert, RawXY::with)),
         "11 01 06 3A 00 C3 33 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"give back 00C4", request(2, 6, ReprogControls::setControlReporting, setCidReportingArgs(0x00C4, Reporting::giveBack, RawXY::without)),
         "11 02 06 3A 00 C4 02 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& row : rows) EXPECT_EQ(toHex(row.request), row.expected) << row.comment;

    // Each setting has a value bit and a bit that says the value is to be applied: 01 and 02 for
    // the divert, 10 and 20 for raw motion. Giving back therefore sends 02, the apply bit with the
    // value cleared, and with raw motion 02 + 20 = 22.
    EXPECT_EQ(cidReporting(Reporting::divert, RawXY::without), 0x03);
    EXPECT_EQ(cidReporting(Reporting::giveBack, RawXY::without), 0x02);
    EXPECT_EQ(cidReporting(Reporting::divert, RawXY::with), 0x33);
    EXPECT_EQ(cidReporting(Reporting::giveBack, RawXY::with), 0x22);
    EXPECT_EQ(toHex((DivertWrite{0x00C3, false, true}).args()), "00 C3 22 00 00");
}

TEST(HidppReprogControls, ControlInfoReplies) {
    struct Row {
        const char* comment;
        const char* reply;
        std::optional<ControlInfo> expected;
        bool divertable, rawXY;
    };
    // The flags are split in the reply: the low byte is byte 8 and the high byte is byte 12,
    // behind position, group and group mask. 31 and 01 make 0x0131. A reply of 12 bytes lacks the
    // high byte, so it gives nothing at all rather than a control that seems to have no raw
    // motion.
    const std::vector<Row> rows = {
        {"gesture button: flags 31, additional flags 01", "11 01 06 1A 00 C3 00 A9 31 07 04 00 01", gesture, true, true},
        {"middle button: not divertable", "11 01 06 1A 00 52 00 3A 11 03 01 00 00", middle, false, false},
        {"raw motion without divertable", "11 01 06 1A 12 34 00 00 00 00 00 00 01",
         ControlInfo{0x1234, 0, 0x0100, 0, 0, 0}, false, true},
        {"12 bytes: too short", "11 01 06 1A 00 C3 00 A9 31 07 04 00", std::nullopt, false, false},
    };
    for (const auto& row : rows) {
        const auto info = controlInfo(hex(row.reply));
        EXPECT_EQ(info, row.expected) << row.comment;
        // A reply that was too short has no flags to ask about.
        if (info) {
            EXPECT_EQ(info->divertable(), row.divertable) << row.comment;
            EXPECT_EQ(info->rawXY(), row.rawXY) << row.comment;
        }
    }
}

TEST(HidppReprogControls, PuttingBackWhatOtherSoftwareLeft) {
    struct Row {
        const char* comment;
        ControlInfo info;
        const char* reporting;  // reply to function 2: cid, flags, remap
        std::optional<const char*> expected;
    };
    // Byte 6 holds the current flags and bytes 7-8 the remap target, where zero or the control's
    // own id means normal. Only what differs from normal is written back. For 00C4 with flags 01
    // and target 0052 the result is 02 to end the divert and 00 C4 to map it to itself. Raw motion
    // is cleared too if it is on or if the control can report it, which is why 00C3 with flags 01
    // gets 22. Nothing to undo, a reply about another control and a reply below 9 bytes all give
    // no arguments.
    const std::vector<Row> rows = {
        {"diverted with raw motion, no remap", gesture, "11 01 06 2A 00 C3 11 00 00", "00 C3 22 00 00"},
        {"diverted, control can report raw motion", gesture, "11 01 06 2A 00 C3 01 00 00", "00 C3 22 00 00"},
        {"diverted, no raw motion", modeShift, "11 01 06 2A 00 C4 01 00 00", "00 C4 02 00 00"},
        {"raw motion diverted only", modeShift, "11 01 06 2A 00 C4 10 00 00", "00 C4 22 00 00"},
        {"normal", modeShift, "11 01 06 2A 00 C4 00 00 00", std::nullopt},
        {"valid bits alone are not a divert", modeShift, "11 01 06 2A 00 C4 22 00 00", std::nullopt},
        {"remapped to itself is normal", modeShift, "11 01 06 2A 00 C4 00 00 C4", std::nullopt},
        {"remapped elsewhere: remap only", modeShift, "11 01 06 2A 00 C4 00 00 52", "00 C4 00 00 C4"},
        {"diverted and remapped elsewhere", modeShift, "11 01 06 2A 00 C4 01 00 52", "00 C4 02 00 C4"},
        {"diverted, remapped to itself: remap unchanged", modeShift, "11 01 06 2A 00 C4 01 00 C4", "00 C4 02 00 00"},
        {"reply about another control", modeShift, "11 01 06 2A 00 C3 01 00 00", std::nullopt},
        {"8 bytes: too short", modeShift, "11 01 06 2A 00 C4 01 00", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto args = cidResetArgs(row.info, hex(row.reporting));
        // A mismatch has to stop the test here, because the expected text is dereferenced below
        // whenever arguments came back.
        ASSERT_EQ(args.has_value(), row.expected.has_value()) << row.comment;
        if (args) {
            EXPECT_EQ(toHex(*args), *row.expected) << row.comment;
        }
    }
}

TEST(HidppReprogControls, ControlEvents) {
    struct Row {
        const char* comment;
        const char* report;
        std::optional<ControlEvent> expected;
    };
    // The high nibble of byte 3 is the event number: 0 lists the held buttons, 1 is motion. A
    // buttons event has four slots of two bytes from byte 4 on, so it needs 12 bytes. All slots
    // zero is a valid event with an empty list, meaning everything was released, and differs from
    // no event. Motion is two signed 16-bit numbers, high byte first: FF 9C is 65436 - 65536 =
    // -100.
    const std::vector<Row> rows = {
        {"gesture held", "11 01 06 00 00 C3 00 00 00 00 00 00 00 00 00 00 00 00 00 00", ControlEvent::buttons({0xC3})},
        {"two held, zero slots dropped", "11 01 06 00 00 C3 00 00 00 C4 00 00", ControlEvent::buttons({0xC3, 0xC4})},
        {"all released", "11 01 06 00 00 00 00 00 00 00 00 00", ControlEvent::buttons({})},
        {"11 bytes: no buttons event", "11 01 06 00 00 C3 00 00 00 00 00", std::nullopt},
        {"raw motion: dx 100, dy -100", "11 01 06 10 00 64 FF 9C", ControlEvent::rawXY(100, -100)},
        {"raw motion extremes", "11 01 06 10 80 00 7F FF", ControlEvent::rawXY(-32768, 32767)},
        {"7 bytes: no motion", "11 01 06 10 00 64 FF", std::nullopt},
        {"another feature's event", "11 01 07 00 00 C3 00 00 00 00 00 00", std::nullopt},
        {"a reply, not an event", "11 01 06 1A 00 C3 00 00 00 00 00 00", std::nullopt},
        {"a short report", "10 01 06 00 00 C3 00 00 00 00 00 00", std::nullopt},
        {"event 2 is not ours", "11 01 06 20 00 C3 00 00 00 00 00 00", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(controlEvent(hex(row.report), 0x06), row.expected) << row.comment;
    // An error marker is never an event, whatever index is asked for.
    EXPECT_EQ(controlEvent(hex("11 01 FF 00 00 C3 00 00 00 00 00 00"), 0xFF), std::nullopt);
    // Here byte 2 equals the index asked for, the software id is 0 and the length is sufficient,
    // so the marker is the only thing that can rule the report out.
    EXPECT_EQ(controlEvent(hex("11 01 8F 00 00 C3 00 00 00 00 00 00"), 0x8F), std::nullopt);
}

TEST(HidppReprogControls, ButtonChanges) {
    struct Row {
        const char* comment;
        Ids held, now;
        std::set<std::uint16_t> diverted;
        bool optionsPlus;
        ButtonDiff expected;
    };
    // Presses are the ids in now but not in held, and releases the reverse. Presses are dropped
    // for controls that are not diverted, and altogether while the optionsPlus flag is set.
    // Releases pass in both cases, since a press that was already reported would otherwise never
    // end. In the last row the ids keep the order of their lists and are not sorted.
    const std::vector<Row> rows = {
        {"press", {}, {0xC3}, {0xC3}, false, {{0xC3}, {}}},
        {"release", {0xC3}, {}, {0xC3}, false, {{}, {0xC3}}},
        {"release passes while Options+ runs", {0xC3}, {}, {0xC3}, true, {{}, {0xC3}}},
        {"no presses while Options+ runs", {}, {0xC3}, {0xC3}, true, {{}, {}}},
        {"presses of controls not diverted are dropped", {}, {0xC3, 0x52}, {0xC3}, false, {{0xC3}, {}}},
        {"release one, press another", {0xC4}, {0xC3}, {0xC3, 0xC4}, false, {{0xC3}, {0xC4}}},
        {"orders: now for presses, held for releases", {0xC4, 0xC3}, {0xD7, 0x56}, {0xD7, 0x56}, false,
         {{0xD7, 0x56}, {0xC4, 0xC3}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(buttonChanges(row.held, row.now, row.diverted,
                                row.optionsPlus ? OptionsPlus::running : OptionsPlus::notRunning),
                  row.expected)
            << row.comment;
    }
    // diffButtons knows nothing of diverted controls, so 0x52 shows up here although buttonChanges
    // would drop it when it is not diverted.
    EXPECT_EQ(diffButtons(Ids{0xC3}, Ids{0xC3, 0x52}), (ButtonDiff{{0x52}, {}})) << "the raw difference is unfiltered";
}

TEST(HidppReprogControls, DivertWrites) {
    // The middle button is in both lists to show that a control without the divertable flag is
    // passed over. The rows point to these lists, so they have to outlive the rows.
    const std::vector<ControlInfo> onlyGesture = {gesture, middle};
    const std::vector<ControlInfo> both = {gesture, middle, modeShift};
    struct Row {
        const char* comment;
        const std::vector<ControlInfo>* controls;
        std::set<std::uint16_t> told;
        bool stale, allowed, optionsPlus;
        std::vector<DivertWrite> expected;
    };
    // The told set holds the controls already asked to divert. A set optionsPlus flag overrules
    // everything and gives no writes. Otherwise a told control is given back when diverting is
    // forbidden, and is written again when it is allowed but the earlier request is stale. An
    // untold one is written only when allowed, so stale has no effect on it. The last field of a
    // write follows the control's raw motion flag, also when giving back: true for 00C3, false for
    // 00C4.
    const std::vector<Row> rows = {
        {"told, allowed, not stale: nothing", &onlyGesture, {0xC3}, false, true, false, {}},
        {"told, allowed, stale: divert again", &onlyGesture, {0xC3}, true, true, false, {{0xC3, true, true}}},
        {"told, not allowed: give back", &onlyGesture, {0xC3}, false, false, false, {{0xC3, false, true}}},
        {"told, Options+ running: nothing, not even a give-back", &onlyGesture, {0xC3}, false, false, true, {}},
        {"told, allowed, stale, Options+ running: nothing", &both, {0xC3}, true, true, true, {}},
        {"not told, allowed: divert each divertable control in order", &both, {}, false, true, false,
         {{0xC3, true, true}, {0xC4, true, false}}},
        {"not told, not allowed: nothing", &both, {}, true, false, false, {}},
        {"mixed", &both, {0xC3}, false, true, false, {{0xC4, true, false}}},
        {"Options+ running: nothing even when allowed", &both, {}, false, true, true, {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(divertWrites(*row.controls, row.told, row.stale ? Told::stale : Told::current,
                               row.allowed ? Divert::allowed : Divert::forbidden,
                               row.optionsPlus ? OptionsPlus::running : OptionsPlus::notRunning),
                  row.expected)
            << row.comment;
    }
}

}  // namespace
}  // namespace kestrilo::Hidpp
