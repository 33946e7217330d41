/*
 * Drives a virtual mouse directly, without a manager or a loop: a request goes into answer() and
 * the reply comes back as its return value. The mice are built from the scenario file in the
 * resources, so the tests also tie that file to the behaviour of the model. The first tests hold
 * scripted conversations with named models, in which earlier writes change later reads. The matrix
 * tests then go through the whole scenario and derive their expectations from each specification.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/sim/hid/Scenario.h"
#include "platform/sim/hid/VirtualMouse.h"
#include "tests/platform/sim/hid/SimHidFixture.h"

namespace kestrilo::platform::sim::test {
namespace {

// A scenario that does not parse is recorded as a test failure with its message, and the empty
// list returned keeps callers from touching a missing value.
std::vector<ScenarioDevice> shippedDevices() {
    std::ifstream in(resourcePath("devices.json"));
    std::stringstream text;
    text << in.rdbuf();
    auto devices = parseScenario(text.str());
    EXPECT_TRUE(devices) << (devices ? "" : devices.error().message);
    return devices ? *devices : std::vector<ScenarioDevice>{};
}

// Every mouse of the shipped scenario, by a readable name.
std::vector<std::pair<std::string, VirtualMouseSpec>> shippedMice() {
    std::vector<std::pair<std::string, VirtualMouseSpec>> mice;
    for (const auto& d : shippedDevices()) {
        // An entry can have a mouse of its own, be a receiver with paired ones, or both. A paired
        // mouse is named by key and slot, so slot 1 of a receiver with key bolt becomes bolt-1 and
        // failures can be told apart.
        if (d.spec.mouse) mice.emplace_back(d.spec.key, *d.spec.mouse);
        for (const auto& p : d.spec.paired) mice.emplace_back(d.spec.key + "-" + std::to_string(p.index), p.mouse);
    }
    return mice;
}

// Returns a copy, since the list it searches lives only as long as the loop. If the model is
// missing, the failure is recorded and an empty specification is returned, so later failures in
// the same test follow from that one.
VirtualMouseSpec mxMaster3S() {
    for (auto& [name, mouse] : shippedMice()) {
        if (mouse.name == "MX Master 3S") return mouse;
    }
    ADD_FAILURE() << "no MX Master 3S in the scenario";
    return {};
}

// One conversation with the MX Master 3S at device index 1, in order: each
// row's request gets exactly that reply, and writes show in later reads.
// Its features as the mouse lists them: 1 feature set, 2 firmware, 3 name,
// 8 unified battery, 9 reprogrammable controls, 13 adjustable DPI,
// 14 SmartShift (0x2110), 15 hi-res wheel, 16 thumb wheel; 35 in all, and
// no report rate.
TEST(VirtualMouse, MxMaster3SConversation) {
    struct Row {
        const char* comment;
        const char* request;
        const char* reply;
    };
    // An error reply has FF in place of the feature index, followed by the feature, the function
    // and a code. In a divert write each flag comes with a bit that says it is to be changed: 33
    // sets divert and raw motion and reads back as 11, while 22 clears both. In the DPI list E0 32
    // is not a resolution but a step of 50, so from 200 the value 1650 is 29 steps away and
    // accepted, and 1625 falls halfway between two. In the SmartShift writes 00 leaves a field as
    // it was.
    const std::vector<Row> rows = {
        {"root: 0x1B04 at 9, version 5", "11 01 00 0A 1B 04", "11 01 00 0A 09 00 05"},
        {"root: 0x8100 is not listed", "11 01 00 0A 81 00", "11 01 00 0A 00"},
        {"root: no enhanced SmartShift", "11 01 00 0A 21 11", "11 01 00 0A 00"},
        {"root: no report rate", "11 01 00 0A 80 61", "11 01 00 0A 00"},
        {"root: ping echoes 5A after the protocol version", "11 01 00 1A 00 00 5A", "11 01 00 1A 04 05 5A"},
        {"feature set: 35 features", "11 01 01 0A", "11 01 01 0A 23"},
        {"feature set: index 9 is 0x1B04 version 5", "11 01 01 1A 09", "11 01 01 1A 1B 04 00 05"},
        {"name: 12 bytes", "11 01 03 0A", "11 01 03 0A 0C"},
        {"name: the first chunk", "11 01 03 1A 00", "11 01 03 1A 4D 58 20 4D 61 73 74 65 72 20 33 53"},
        {"name: from offset 7", "11 01 03 1A 07", "11 01 03 1A 65 72 20 33 53"},
        {"name: past the end is an invalid argument", "11 01 03 1A 0C", "11 01 FF 03 1A 02"},
        {"name: the device is a mouse", "11 01 03 2A", "11 01 03 2A 03"},
        {"battery: 85 %, good, discharging", "11 01 08 1A", "11 01 08 1A 55 04 00 00"},
        {"battery: no function 5", "11 01 08 5A", "11 01 FF 08 5A 07"},
        {"controls: eight", "11 01 09 0A", "11 01 09 0A 08"},
        {"control 5: gesture, divertable, raw motion", "11 01 09 1A 05", "11 01 09 1A 00 C3 00 A9 71 00 03 07 05"},
        {"control 7: the virtual gesture button", "11 01 09 1A 07", "11 01 09 1A 00 D7 00 B4 A0 00 04 00 03"},
        {"control 8 does not exist", "11 01 09 1A 08", "11 01 FF 09 1A 02"},
        {"gesture reporting: normal", "11 01 09 2A 00 C3", "11 01 09 2A 00 C3 00 00 00"},
        {"divert gesture with raw motion", "11 01 09 3A 00 C3 33 00 00", "11 01 09 3A 00 C3 33 00 00"},
        {"gesture reporting: diverted with raw motion", "11 01 09 2A 00 C3 00", "11 01 09 2A 00 C3 11 00 00"},
        {"the left button cannot be diverted", "11 01 09 3A 00 50 03 00 00", "11 01 FF 09 3A 02"},
        {"mode shift reports raw motion too", "11 01 09 3A 00 C4 33 00 00", "11 01 09 3A 00 C4 33 00 00"},
        {"remap back to the middle button", "11 01 09 3A 00 56 00 00 52", "11 01 09 3A 00 56 00 00 52"},
        {"forward reads remapped", "11 01 09 2A 00 56", "11 01 09 2A 00 56 00 00 52"},
        {"remap to itself: normal again", "11 01 09 3A 00 56 00 00 56", "11 01 09 3A 00 56 00 00 56"},
        {"forward reads normal", "11 01 09 2A 00 56", "11 01 09 2A 00 56 00 00 00"},
        {"give back gesture, raw motion too", "11 01 09 3A 00 C3 22 00 00", "11 01 09 3A 00 C3 22 00 00"},
        {"gesture reporting: normal again", "11 01 09 2A 00 C3", "11 01 09 2A 00 C3 00 00 00"},
        {"SmartShift reads with function 0: ratchet, auto at 10", "11 01 0E 0A", "11 01 0E 0A 02 0A 00"},
        {"SmartShift writes with function 1: free spin", "11 01 0E 1A 01 00 00", "11 01 0E 1A 01 0A 00"},
        {"SmartShift: auto off, mode unchanged", "11 01 0E 1A 00 FF 00", "11 01 0E 1A 01 FF 00"},
        {"SmartShift: mode 3 is no mode", "11 01 0E 1A 03 00 00", "11 01 FF 0E 1A 02"},
        {"SmartShift reads what was written", "11 01 0E 0A", "11 01 0E 0A 01 FF 00"},
        {"SmartShift has no function 2", "11 01 0E 2A", "11 01 FF 0E 2A 07"},
        {"scroll wheel: high resolution, standard", "11 01 0F 1A", "11 01 0F 1A 02"},
        {"scroll wheel: inverted", "11 01 0F 2A 06", "11 01 0F 2A 06"},
        {"scroll wheel reads inverted", "11 01 0F 1A", "11 01 0F 1A 06"},
        {"thumb wheel: standard", "11 01 10 1A", "11 01 10 1A 00 00 00"},
        {"thumb wheel: inverted", "11 01 10 2A 00 01", "11 01 10 2A 00 01"},
        {"thumb wheel reads inverted", "11 01 10 1A", "11 01 10 1A 00 01 00"},
        {"DPI: 1000, default 1000", "11 01 0D 2A 00", "11 01 0D 2A 00 03 E8 03 E8"},
        {"DPI list: 200, step 50, 8000, end", "11 01 0D 1A 00", "11 01 0D 1A 00 00 C8 E0 32 1F 40 00 00"},
        {"set 1650 DPI: on a step", "11 01 0D 3A 00 06 72", "11 01 0D 3A 00 06 72"},
        {"DPI reads 1650", "11 01 0D 2A 00", "11 01 0D 2A 00 06 72 03 E8"},
        {"1625 DPI is between two steps", "11 01 0D 3A 00 06 59", "11 01 FF 0D 3A 02"},
        {"9000 DPI is beyond the list", "11 01 0D 3A 00 23 28", "11 01 FF 0D 3A 02"},
        {"DPI still 1650", "11 01 0D 2A 00", "11 01 0D 2A 00 06 72 03 E8"},
        {"index 36 is beyond the table", "11 01 24 0A", "11 01 FF 24 0A 06"},
    };
    // One mouse serves all the rows, so they depend on their order: a row moved, added or removed
    // can change what the later reads return.
    VirtualMouse mouse(mxMaster3S());
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(mouse.answer(padded(hex(row.request)))), reply(row.reply)) << row.comment;
    }
}

// Takes the first mouse in the scenario with this name; the name has to match exactly. A missing
// one is reported as a failure and gives an empty specification.
VirtualMouseSpec shipped(const std::string& name) {
    for (auto& [key, mouse] : shippedMice()) {
        if (mouse.name == name) return mouse;
    }
    ADD_FAILURE() << "no " << name << " in the scenario";
    return {};
}

// A gaming mouse in its onboard profile refuses rate writes as the real one
// does; a multi-range DPI list allows each range's own steps; a keyboard
// says what it is.
TEST(VirtualMouse, StricterWritesOfGamingMice) {
    struct Row {
        const char* comment;
        const char* request;
        const char* reply;
    };
    struct Device {
        const char* name;
        std::vector<Row> rows;
    };
    // The same write appears before and after the switch to host mode, so the refusal is shown to
    // come from the mode and not from the value. On the two-range list 130 is three steps of 10
    // above 100, but 1010 lies above 1000, where the step is 50, and is refused although it would
    // fit the fine step. The keyboard is addressed at index 2 to show that replies repeat the
    // index asked for.
    const std::vector<Device> devices = {
        {"PRO X SUPERLIGHT",  // 6 voltage battery, 7 report rate, 8 DPI, 9 onboard profiles
         {{"battery by voltage: 3527 mV", "11 01 06 0A", "11 01 06 0A 0D C7 00"},
          {"onboard mode", "11 01 09 2A", "11 01 09 2A 01"},
          {"a 2 ms period is refused in onboard mode", "11 01 07 2A 02", "11 01 FF 07 2A 02"},
          {"the period stays 1 ms", "11 01 07 1A", "11 01 07 1A 01"},
          {"host mode", "11 01 09 1A 02", "11 01 09 1A 02"},
          {"2 ms is taken in host mode", "11 01 07 2A 02", "11 01 07 2A 02"},
          {"3 ms is not offered", "11 01 07 2A 03", "11 01 FF 07 2A 02"},
          {"no reprogrammable controls", "11 01 00 0A 1B 04", "11 01 00 0A 00"}}},
        {"PRO X 2",  // 7 onboard profiles, 9 extended DPI, 11 extended report rate
         {{"rate index 4 (2000 Hz) refused in onboard mode", "11 01 0B 3A 04", "11 01 FF 0B 3A 02"},
          {"host mode", "11 01 07 1A 02", "11 01 07 1A 02"},
          {"rate index 6 (8000 Hz)", "11 01 0B 3A 06", "11 01 0B 3A 06"},
          {"DPI list: 100, step 10, 1000, step 50, 32000", "11 01 09 2A 00 00 00",
           "11 01 09 2A 00 00 00 00 64 E0 0A 03 E8 E0 32 7D 00 00 00"},
          {"130 DPI on the fine steps", "11 01 09 6A 00 00 82 00 82 00", "11 01 09 6A 00 00 82 00 82 01"},
          {"1010 DPI is off the coarse steps", "11 01 09 6A 00 03 F2 03 F2 00", "11 01 FF 09 6A 02"},
          {"1050 DPI on the coarse steps", "11 01 09 6A 00 04 1A 04 1A 00", "11 01 09 6A 00 04 1A 04 1A 01"}}},
        {"MX Keys S",
         {{"name: the device is a keyboard", "11 02 03 2A", "11 02 03 2A 00"},
          {"controls: 25", "11 02 09 0A", "11 02 09 0A 19"}}},
    };
    for (const auto& device : devices) {
        // A new mouse for each device starts from its specification, and its rows then share it,
        // which the switch to host mode relies on.
        VirtualMouse mouse(shipped(device.name));
        for (const auto& row : device.rows) {
            EXPECT_EQ(toHex(mouse.answer(padded(hex(row.request)))), reply(row.reply)) << device.name << ": " << row.comment;
        }
    }
}

TEST(VirtualMouse, EventsOnlyWhileDiverted) {
    VirtualMouse mouse(mxMaster3S());
    const auto hexes = [](const std::vector<Report>& reports) {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(toHex(r));
        return out;
    };
    using Hexes = std::vector<std::string>;
    EXPECT_EQ(hexes(mouse.press(1, 0x00C3)), Hexes{}) << "not diverted: the mouse acts itself";
    EXPECT_EQ(hexes(mouse.move(1, 30, 0)), Hexes{});
    EXPECT_EQ(hexes(mouse.release(1, 0x00C3)), Hexes{});
    // Presses and motion that were not diverted are tallied here instead of being sent, so the
    // test can tell an ignored event from one handled by the mouse itself.
    EXPECT_EQ(mouse.native().presses.at(0x00C3), 1);
    EXPECT_EQ(mouse.native().dx, 30);

    (void)mouse.answer(padded(hex("11 01 09 3A 00 C3 33 00 00")));  // divert gesture with raw motion
    (void)mouse.answer(padded(hex("11 01 09 3A 00 C4 03 00 00")));  // divert mode shift
    // The index passed to press() goes straight into the report, whichever index the divert was
    // written through: the writes above used 1 and the events use 2.
    EXPECT_EQ(hexes(mouse.press(2, 0x00C3)), Hexes{reply("11 02 09 00 00 C3")}) << "held: gesture";
    EXPECT_EQ(hexes(mouse.move(2, 100, -100)), Hexes{reply("11 02 09 10 00 64 FF 9C")}) << "raw motion, big-endian";
    // A signed 16-bit field holds at most 32767, so 40000 is sent as 7F FF (32767) and 1C 41
    // (7233). Clipping the value would lose motion.
    EXPECT_EQ(hexes(mouse.move(2, 40000, 0)), (Hexes{reply("11 02 09 10 7F FF 00 00"), reply("11 02 09 10 1C 41 00 00")}))
        << "a move beyond 16 bits is split";
    EXPECT_EQ(hexes(mouse.press(2, 0x00C4)), Hexes{reply("11 02 09 00 00 C3 00 C4")}) << "held: both, in press order";
    // Each report gives the complete list of diverted controls still held, not the one that
    // changed. The release of C3 is therefore seen by its absence.
    EXPECT_EQ(hexes(mouse.release(2, 0x00C3)), Hexes{reply("11 02 09 00 00 C4")});
    // Mode shift was diverted with 03, without the raw motion bits. Gesture has been released, so
    // no held control asks for motion and the move goes to the system as usual.
    EXPECT_EQ(hexes(mouse.move(2, 5, 5)), Hexes{}) << "mode shift has no raw motion";
    EXPECT_EQ(hexes(mouse.release(2, 0x00C4)), Hexes{reply("11 02 09 00")}) << "nothing held";
    EXPECT_EQ(hexes(mouse.press(2, 0x0050)), Hexes{}) << "the left button is never diverted";

    mouse.reconnected();
    EXPECT_EQ(toHex(mouse.answer(padded(hex("11 01 09 2A 00 C3")))), reply("11 01 09 2A 00 C3 00 00 00"))
        << "a reconnection forgets the diverts";
    // After the reconnection the gesture button is back to native handling, so the same press that
    // was reported above now yields no report.
    EXPECT_EQ(hexes(mouse.press(1, 0x00C3)), Hexes{});
}

// The device matrix: every shipped mouse that has what a test needs.
TEST(VirtualMouseMatrix, NamesAssembleFromChunks) {
    for (const auto& [key, spec] : shippedMice()) {
        if (!spec.lists(FeatureId::deviceName)) continue;
        VirtualMouse mouse(spec);
        const auto index = spec.indexOf(FeatureId::deviceName);
        // The first four bytes of a reply are its header, so byte 4 is the first parameter, here
        // the length of the name.
        const auto length = mouse.answer(Report{0x11, 0xFF, index, 0x0A})[4];
        std::string name;
        while (name.size() < length) {
            // The number of bytes gathered so far is the offset of the next chunk. A 20-byte name
            // takes two rounds, 16 bytes from offset 0 and 4 from offset 16; the minimum keeps the
            // padding of the last chunk out of the name.
            const auto chunk = mouse.answer(Report{0x11, 0xFF, index, 0x1A, static_cast<std::uint8_t>(name.size())});
            const std::size_t n = std::min<std::size_t>(16, length - name.size());
            name.append(chunk.begin() + 4, chunk.begin() + 4 + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(name, spec.name) << key;
    }
}

TEST(VirtualMouseMatrix, DivertingFollowsTheControlFlags) {
    for (const auto& [key, spec] : shippedMice()) {
        if (!spec.lists(FeatureId::reprogControlsV4)) continue;
        VirtualMouse mouse(spec);
        const auto index = spec.indexOf(FeatureId::reprogControlsV4);
        for (const auto& c : spec.controls) {
            const std::uint8_t cidHi = c.cid >> 8, cidLo = c.cid & 0xFF;
            // The flags 03 ask for divert and mark it as changed. The write is tried on every
            // control, also on those that must refuse it.
            const auto set = mouse.answer(padded({0x11, 0xFF, index, 0x3A, cidHi, cidLo, 0x03, 0, 0}));
            const auto read = mouse.answer(padded({0x11, 0xFF, index, 0x2A, cidHi, cidLo}));
            if (c.divertable()) {
                // Byte 2 of a reply is the feature index on success and FF on an error, so this
                // comparison is enough to tell them apart.
                EXPECT_EQ(set[2], index) << key << " " << c.cid << ": accepted";
                EXPECT_EQ(read[6] & 0x01, 0x01) << key << " " << c.cid << ": reads diverted";
            } else {
                EXPECT_EQ(toHex(set), reply(toHex(std::vector<std::uint8_t>{0x11, 0xFF, 0xFF, index, 0x3A, 0x02}))) << key << " " << c.cid;
                // A refused write must leave the state alone, and a control may start out diverted
                // in its specification, so the expected bit comes from there and is not simply 0.
                EXPECT_EQ(read[6] & 0x01, c.diverted ? 1 : 0) << key << " " << c.cid << ": unchanged";
            }
        }
    }
}

TEST(VirtualMouseMatrix, ExtendedDpiPagesCarryTheListAcrossPages) {
    // Counts the mice that were really checked; without it the test would pass with nothing tested
    // if no mouse listed the feature.
    int seen = 0;
    for (const auto& [key, spec] : shippedMice()) {
        if (!spec.lists(FeatureId::extendedDpi)) continue;
        ++seen;
        VirtualMouse mouse(spec);
        const auto index = spec.indexOf(FeatureId::extendedDpi);
        std::vector<std::uint8_t> bytes;
        for (std::uint8_t page = 0; page <= 7; ++page) {
            const auto r = mouse.answer(padded({0x11, 0xFF, index, 0x2A, 0, 0, page}));
            // Four header bytes and three echoed parameters are skipped, which leaves 13 of the 20
            // bytes. As 13 is odd, the seventh entry has its high byte at the end of page 0 and
            // its low byte at the start of page 1, so the pages have to be joined before they are
            // read in pairs.
            bytes.insert(bytes.end(), r.begin() + 7, r.end());
        }
        std::vector<std::uint16_t> entries;
        for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
            const auto entry = static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
            // A zero entry ends the list; what follows is padding. Step markers are kept as they
            // are, because the list in the specification holds them too.
            if (entry == 0) break;
            entries.push_back(entry);
        }
        EXPECT_EQ(entries, spec.dpi.list) << key;
    }
    EXPECT_GE(seen, 1) << "the scenario has a mouse with the extended list";
}

TEST(VirtualMouseMatrix, WritesOfEveryResolutionFeatureReadBack) {
    for (const auto& [key, spec] : shippedMice()) {
        const bool extended = spec.lists(FeatureId::extendedDpi);
        if (!extended && !spec.lists(FeatureId::adjustableDpi)) continue;
        VirtualMouse mouse(spec);
        // A mouse that lists both features is tested through the extended one, and the function
        // numbers used below follow the same choice.
        const auto index = spec.indexOf(extended ? FeatureId::extendedDpi : FeatureId::adjustableDpi);
        // Values from 0xE000 up are step markers and count as 0 here. In the list 200, E032, 8000
        // the marker would otherwise win as 57394, which is no resolution. The list must not be
        // empty, since the result is dereferenced.
        const std::uint16_t highest = *std::max_element(spec.dpi.list.begin(), spec.dpi.list.end(),
                                                        [](auto a, auto b) { return (a < 0xE000 ? a : 0) < (b < 0xE000 ? b : 0); });
        const std::uint8_t hi = highest >> 8, lo = highest & 0xFF;
        // The extended write carries the resolution twice and ends with one more parameter, while
        // the plain one takes it once. Both put it after a leading 0.
        if (extended) {
            (void)mouse.answer(padded({0x11, 0xFF, index, 0x6A, 0, hi, lo, hi, lo, 2}));
        } else {
            (void)mouse.answer(padded({0x11, 0xFF, index, 0x3A, 0, hi, lo}));
        }
        const auto read = mouse.answer(padded({0x11, 0xFF, index, static_cast<std::uint8_t>(extended ? 0x5A : 0x2A), 0}));
        // Byte 4 repeats the 0 from the request, so the current resolution is in bytes 5 and 6,
        // high byte first.
        EXPECT_EQ(read[5] << 8 | read[6], highest) << key;
    }
}

}  // namespace
}  // namespace kestrilo::platform::sim::test
