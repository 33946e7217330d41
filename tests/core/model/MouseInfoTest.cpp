/*
 * Checks the MouseInfo record: the kind worked out from a name, the full JSON form and equality.
 * The kind is not stored by the caller but follows from the name, so the encoding tests also cover
 * that link. The JSON has every key in a fixed order even for a record with nothing filled in.
 */
#include "core/model/MouseInfo.h"

#include <gtest/gtest.h>

#include "tests/support/JsonText.h"

namespace kestrilo {
namespace {

using testing::compactText;

TEST(MouseInfo, KindFromTheName) {
    // Case does not matter, but the name is taken as it stands: a leading blank or a hyphen in
    // place of the space gives "other".
    const std::pair<const char*, const char*> cases[] = {
        {"PRO X SUPERLIGHT", "superlight"},
        {"pro x 2", "superlight"},
        {"MX Master 3S", "mx-master"},
        {"MX-Master 3S", "other"},
        {" MX Master 3S", "other"},
        {"MX Anywhere 3", "other"},
        {"", "other"},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(MouseInfo::kindOf(name), kind) << name;
}

TEST(MouseInfo, NewRecordWritesEveryKeyInOrder) {
    MouseInfo m("c548-1", "MX Master 3S", "Bolt Receiver");
    // Unset numbers are written as null, flags as false and lists as [], so a reader finds the
    // same keys for each mouse.
    EXPECT_EQ(compactText(m.toJSON()),
              R"({"id":"c548-1","name":"MX Master 3S","kind":"mx-master","receiver":"Bolt Receiver",)"
              R"("online":false,"battery":null,"batteryApproximate":false,"charging":false,"externalPower":false,)"
              R"("full":false,"dpi":null,"defaultDpi":null,"dpiMin":null,"dpiMax":null,"dpiStep":null,)"
              R"("canSetDpi":false,"reportRateHz":null,"supportedReportRatesHz":[],"onboard":null,)"
              R"("divertedButtons":[],"optionsPlusRunning":false,)"
              R"("smartShift":{"supported":false,"wheelMode":null,"auto":false,"sensitivity":null},)"
              R"("invertScroll":null,"invertThumbWheel":null})");
}

TEST(MouseInfo, FilledRecord) {
    MouseInfo m("ble-b034", "Lift", "Bluetooth");
    m.online = true;
    m.battery = 50;
    m.onboard = false;
    m.supportedReportRatesHz = {125, 500};
    m.divertedButtons = {"gesture"};
    m.smartShift = SmartShiftState{true, "ratchet", true, 10};
    const json::Value v = m.toJSON();
    // Here false is a known answer and must not come out as the null of an unset value.
    EXPECT_EQ(compactText(*v.find("onboard")), "false");
    EXPECT_EQ(compactText(*v.find("supportedReportRatesHz")), "[125,500]");
    EXPECT_EQ(compactText(*v.find("smartShift")), R"({"supported":true,"wheelMode":"ratchet","auto":true,"sensitivity":10})");
    EXPECT_EQ(compactText(*v.find("kind")), R"("other")");
    // The kind is worked out again when encoding, so a rename shows at once.
    m.name = "MX Master 3";
    EXPECT_EQ(compactText(*m.toJSON().find("kind")), R"("mx-master")");
}

TEST(MouseInfo, Equality) {
    MouseInfo a("1", "n", "r");
    MouseInfo b = a;
    b.battery = 50;
    EXPECT_NE(a, b);
    a.supportedReportRatesHz = {125, 500};
    b = a;
    // The same rates in another order count as a difference.
    b.supportedReportRatesHz = {500, 125};
    EXPECT_NE(a, b);
    b = a;
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kestrilo
