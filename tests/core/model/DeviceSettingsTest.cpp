/*
 * Checks how DeviceSettings shortens a device name to a model name, how it decodes JSON key by
 * key, and how it encodes itself again. Text goes in through decodeText and comes out through
 * toJSON and compactText, so the expected strings fix the order of the keys too. A setting without
 * a value is written as null, not left out.
 */
#include "core/model/DeviceSettings.h"

#include <gtest/gtest.h>

#include "tests/support/JsonText.h"

namespace kestrilo {
namespace {

using testing::compactText;
using testing::decodeText;

TEST(DeviceSettings, ModelNameTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"MX Master 3S for Business", "MX Master 3S"},
        {"MX Master 3S FOR BUSINESS", "MX Master 3S"},
        {"MX Master 3S B", "MX Master 3S"},
        {"  MX Anywhere 3S  ", "MX Anywhere 3S"},
        {"\tMX Anywhere 3S\xC2\xA0", "MX Anywhere 3S"},
        {"Lift B for business", "Lift"},
        // Both endings go in any order, and blanks left behind by a removal too,
        // so that the model name of a model name is itself.
        {"Lift for business B", "Lift"},
        {"Mouse  for business", "Mouse"},
        {"B", "B"},
        {" B", "B"},
        {"for business", "for business"},
        {"Ergo\nB", "Ergo\nB"},  // a line break is no blank
        {"", ""},
    };
    for (const auto& [name, model] : cases) {
        EXPECT_EQ(DeviceSettings::modelName(name), model) << name;
        // Feeds each result back in: "Lift" must stay "Lift", and "B" or "for business" stay whole
        // because an ending goes only when a name stands before it.
        EXPECT_EQ(DeviceSettings::modelName(model), model) << "not idempotent: " << model;
    }
}

TEST(DeviceSettings, DecodesEachKeyByItself) {
    auto empty = decodeText<DeviceSettings>("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_EQ(compactText(empty->toJSON()),
              R"({"dpi":null,"reportRateHz":null,"smartShift":null,"invertScroll":null,"invertThumbWheel":null})");

    // A value of the wrong type unsets its own key and leaves the rest alone: the text "1600" and
    // the number 1 are dropped, while 500.0 has no fraction and becomes 500.
    auto mixed = decodeText<DeviceSettings>(R"({"dpi":"1600","invertScroll":1,"smartShift":{},"reportRateHz":500.0})");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->dpi, std::nullopt);
    EXPECT_EQ(mixed->invertScroll, std::nullopt);
    EXPECT_EQ(mixed->reportRateHz, 500);
    ASSERT_TRUE(mixed->smartShift);
    // An empty object still gives a value, with auto false and sensitivity 50 filled in.
    EXPECT_EQ(*mixed->smartShift, (SmartShiftSettings{false, 50}));
    EXPECT_FALSE(mixed->isEmpty());

    auto unclamped = decodeText<DeviceSettings>(R"({"smartShift":{"auto":true,"sensitivity":80},"dpi":1600.5})");
    // Decoding applies no upper limit at 80, so a caller that needs a range has to check it.
    EXPECT_EQ(unclamped->smartShift, (SmartShiftSettings{true, 80}));
    EXPECT_EQ(unclamped->dpi, std::nullopt);

    auto notAnObject = decodeText<DeviceSettings>(R"({"smartShift":[1],"invertThumbWheel":false})");
    EXPECT_EQ(notAnObject->smartShift, std::nullopt);
    EXPECT_EQ(notAnObject->invertThumbWheel, false);

    EXPECT_FALSE(decodeText<DeviceSettings>("[]"));
    EXPECT_FALSE(decodeText<SmartShiftSettings>("true"));
}

TEST(DeviceSettings, RoundTripsThroughJSON) {
    DeviceSettings d{1600, 500, SmartShiftSettings{true, 12}, true, false};
    EXPECT_EQ(compactText(d.toJSON()),
              R"({"dpi":1600,"reportRateHz":500,"smartShift":{"auto":true,"sensitivity":12},"invertScroll":true,"invertThumbWheel":false})");
    EXPECT_EQ(*DeviceSettings::fromJSON(d.toJSON()), d);
    DeviceSettings other = d;
    // A change in the nested value alone must make the two unequal.
    other.smartShift->sensitivity = 13;
    EXPECT_NE(other, d);
}

}  // namespace
}  // namespace kestrilo
