/*
 * Checks the byte layout of HID++ messages in both directions. Requests are built as long reports
 * that carry the program's software id. Incoming reports first get their report id put in front
 * where it is missing, and are then told apart: a reply or error for one particular request, a
 * connection notification, or an event the device sent by itself. The software id in the low
 * nibble of the fourth byte is what separates replies from events.
 */
#include <gtest/gtest.h>

#include "core/hidpp/Framing.h"
#include "tests/support/Hex.h"

namespace kestrilo::Hidpp {
namespace {

using test::hex;
using test::toHex;

TEST(HidppFraming, RequestsAreLongReportsWithOurSoftwareId) {
    struct Row {
        const char* comment;
        Byte device, featureIndex, function;
        Bytes args;
        const char* expected;
    };
    // The bytes count from 1 to 20, so the last one sent shows where the arguments were cut: 0x10
    // is the sixteenth.
    Bytes twenty(20);
    for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<Byte>(i + 1);
    // Each request is 20 bytes long: report id 11, device, feature index, function and software
    // id, then 16 argument bytes filled up with zeros. Function 3 with software id A gives 3 * 16
    // + 10 = 0x3A.
    const std::vector<Row> rows = {
        {"root get feature 0x1B04 on device 1", 1, 0, 0, hex("1B 04"),
         "11 01 00 0A 1B 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"ping device 2: 00 00 5A", 2, 0, 1, hex("00 00 5A"),
         "11 02 00 1A 00 00 5A 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"no parameters: 16 zero bytes", 0xFF, 2, 2, {},
         "11 FF 02 2A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"20 argument bytes: only the first 16 are sent", 3, 5, 3, twenty,
         "11 03 05 3A 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
        {"function 15 fills the high nibble", 1, 9, 15, {},
         "11 01 09 FA 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(request(row.device, row.featureIndex, row.function, row.args)), row.expected) << row.comment;
    }
    EXPECT_EQ(address(3, 0x1F), 0x3F) << "only the low nibble of the software id";
}

TEST(HidppFraming, NormalizePutsTheReportIdInFrontWhenMissing) {
    struct Row {
        const char* comment;
        const char* report;
        std::uint32_t reportId;
        const char* expected;
    };
    // The first byte is compared with the low 8 bits of the id to see whether the id is already
    // there. For 0x111 these are 11 and the report starts with 11, so it stays as it is. For 0x211
    // they are also 11, but the report starts with 01, so 11 goes in front.
    const std::vector<Row> rows = {
        {"already led by its id", "10 01 41 00", 0x10, "10 01 41 00"},
        {"delivered without its id", "01 41 00", 0x10, "10 01 41 00"},
        {"report id 0: a device without ids, unchanged", "01 41 00", 0, "01 41 00"},
        {"only the low 8 bits of the id count", "11 01 00", 0x111, "11 01 00"},
        {"the low 8 bits are put in front", "01 00", 0x211, "11 01 00"},
        {"an empty report gets the id alone", "", 0x11, "11"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(normalize(hex(row.report), row.reportId)), toHex(hex(row.expected))) << row.comment;
    }
}

// Every row asks: does this report answer a request to device 1, feature
// index 4, function 1 (address 0x1A)?
TEST(HidppFraming, MatchingRepliesAndErrors) {
    struct Row {
        const char* comment;
        const char* report;
        bool matches;
        std::optional<Byte> error;
        std::optional<std::string> description;
    };
    // In a reply the feature index and address are bytes 2 and 3. An error has a marker in byte 2,
    // 8F for HID++ 1.0 or FF for 2.0, which moves the two to bytes 3 and 4 and puts the code in
    // byte 5. An error still has to name the same feature index and address, or it belongs to
    // another request. An event has software id 0, so its address 10 differs from 1A.
    const std::vector<Row> rows = {
        {"the reply", "11 01 04 1A 55 00 00 00", true, std::nullopt, std::nullopt},
        {"a reply cut to 5 bytes never matches", "11 01 04 1A 55", false, std::nullopt, std::nullopt},
        {"a short report naming the feature index is not a reply", "10 01 04 1A 00 00 00", false, 0x00, std::nullopt},
        {"HID++ 1.0 error in a short report", "10 01 8F 04 1A 05 00", true, 0x05, "HID++ 1.0 error 0x05"},
        {"HID++ 2.0 error in a long report", "11 01 FF 04 1A 05 00 00", true, 0x05, "HID++ 2.0 error 0x05"},
        {"HID++ 2.0 error 0x08 (busy)", "11 01 FF 04 1A 08 00 00", true, 0x08, "HID++ 2.0 error 0x08"},
        {"another device index", "11 02 04 1A 55 00 00 00", false, std::nullopt, std::nullopt},
        {"another feature index", "11 01 05 1A 55 00 00 00", false, 0x00, std::nullopt},
        {"another function", "11 01 04 2A 55 00 00 00", false, 0x00, std::nullopt},
        {"a device event of the same feature (software id 0)", "11 01 04 10 00 64 00 00", false, 0x00,
         std::nullopt},
        {"not a HID++ report id", "12 01 04 1A 55 00 00 00", false, std::nullopt, std::nullopt},
        {"an error for another function", "11 01 FF 04 2A 05 00 00", false, 0x05, std::nullopt},
        {"an error for another feature index", "10 01 8F 05 1A 05 00", false, 0x05, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto report = hex(row.report);
        EXPECT_EQ(matches(report, 1, 4, 0x1A), row.matches) << row.comment;
        // errorCode is given no device index, so it is asked only once matches has accepted the
        // device.
        if (row.matches) {
            EXPECT_EQ(errorCode(report, 4, 0x1A), row.error) << row.comment;
            if (row.error) {
                EXPECT_EQ(errorDescription(report), row.description) << row.comment;
            }
        }
    }
}

TEST(HidppFraming, ErrorDescriptionOfShortReports) {
    // The code would be byte 5, which is missing here. The description still gives a text, with
    // code 0, while errorCode below returns nothing for the same bytes.
    EXPECT_EQ(errorDescription(hex("11 01 FF 04 1A")), "HID++ 2.0 error 0x00") << "code 0 below 6 bytes";
    EXPECT_EQ(errorDescription(hex("10 01 8F")), "HID++ 1.0 error 0x00");
    EXPECT_EQ(errorDescription(hex("10 01")), std::nullopt) << "below 3 bytes";
    EXPECT_EQ(errorCode(hex("11 01 FF 04 1A"), 4, 0x1A), std::nullopt) << "below 6 bytes";
}

TEST(HidppFraming, NotificationsAndDeviceEvents) {
    struct Row {
        const char* comment;
        const char* report;
        bool connection;
        bool event;
    };
    // A notification has 41 in byte 2 and may be short or long. An event must be long, have at
    // least 4 bytes, carry software id 0 and have no error marker in byte 2. The two answers do
    // not exclude each other: 11 02 41 00 passes both, because 41 can also be read as a feature
    // index.
    const std::vector<Row> rows = {
        {"connection of device 2 in a short report", "10 02 41 04 61 5B 40", true, false},
        {"connection in a long report", "11 02 41 00", true, true},
        {"three bytes are enough for a notification", "10 02 41", true, false},
        {"two bytes are not", "10 02", false, false},
        {"not a HID++ report id", "12 02 41 00", false, false},
        {"reprogrammable-controls event", "11 01 06 00 00 C3 00 00", false, true},
        {"raw motion event", "11 01 06 10 00 64 FF 9C", false, true},
        {"a reply carries our software id", "11 01 06 1A 00 00", false, false},
        {"HID++ 2.0 error", "11 01 FF 06 1A 05", false, false},
        {"HID++ 1.0 error", "11 01 8F 06 1A 05", false, false},
        {"events come in long reports only", "10 01 06 00 00 00 00", false, false},
        {"three bytes are no event", "11 01 06", false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isConnectionNotification(hex(row.report)), row.connection) << row.comment;
        EXPECT_EQ(isDeviceEvent(hex(row.report)), row.event) << row.comment;
    }
}

}  // namespace
}  // namespace kestrilo::Hidpp
