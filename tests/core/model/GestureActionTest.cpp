/*
 * Checks how a GestureAction is read from JSON, named for display and written back. One table
 * drives most of it: each text is decoded, its type and title are compared, and the action is then
 * encoded and decoded again. Any object gives an action, if need be one of type none, while other
 * JSON values give nothing.
 */
#include "core/model/GestureAction.h"

#include <gtest/gtest.h>

#include "tests/support/JsonText.h"

namespace kestrilo {
namespace {

using testing::compactText;
using testing::decodeText;

struct DecodeCase {
    const char* json;
    ActionType type;
    const char* title;
    // Left empty where a row is only about type and title; the encoded text is then not compared.
    std::string written;
};

TEST(GestureAction, DecodesTolerantlyAndTitles) {
    // A label that is not empty wins, even one of blanks. A run action is otherwise titled by the
    // last part of its path, cut at either kind of slash with trailing ones ignored:
    // "/Applications/Safari.app/" gives "Safari.app", and "///" leaves nothing, so "Program". An
    // empty combo or button gives an empty title, but an absent one, or a combo that is the number
    // 12, gives the general word.
    const DecodeCase cases[] = {
        {R"({"type":"Mouse","button":"left"})", ActionType::mouse, "left",
         R"({"type":"mouse","combo":null,"button":"left","path":null,"args":null,"label":null})"},
        {R"({"type":"launch"})", ActionType::none, "Nothing", ""},
        {R"({"type":7})", ActionType::none, "Nothing", ""},
        {R"({})", ActionType::none, "Nothing",
         R"({"type":"none","combo":null,"button":null,"path":null,"args":null,"label":null})"},
        {R"({"type":"keys","combo":12})", ActionType::keys, "Shortcut", ""},
        {R"({"type":"KEYS","combo":""})", ActionType::keys, "", ""},
        {R"({"type":"keys","combo":"Cmd+Shift+4","label":""})", ActionType::keys, "Cmd+Shift+4", ""},
        {R"({"type":"run","path":"/x","label":"  "})", ActionType::run, "  ", ""},
        {R"({"type":"mouse"})", ActionType::mouse, "Mouse", ""},
        {R"({"type":"mouse","button":""})", ActionType::mouse, "", ""},
        {R"({"type":"run","path":"///"})", ActionType::run, "Program", ""},
        {R"({"type":"run","path":""})", ActionType::run, "Program", ""},
        {R"({"type":"run"})", ActionType::run, "Program", ""},
        {R"({"type":"run","path":"/Applications/Safari.app/"})", ActionType::run, "Safari.app", ""},
        {R"({"type":"run","path":"C:\\Program Files\\App\\app.exe"})", ActionType::run, "app.exe", ""},
        {R"({"type":"run","path":"/usr/bin/tool --flag"})", ActionType::run, "tool --flag", ""},
        {R"({"type":"keys","combo":"Ctrl+Up","extra":1})", ActionType::keys, "Ctrl+Up",
         R"({"type":"keys","combo":"Ctrl+Up","button":null,"path":null,"args":null,"label":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto action = decodeText<GestureAction>(c.json);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->type, c.type);
        EXPECT_EQ(action->title(), c.title);
        if (!c.written.empty()) EXPECT_EQ(compactText(action->toJSON()), c.written);
        // Runs for every row, so what decoding dropped, such as an unknown key, must not matter to
        // equality.
        EXPECT_EQ(*GestureAction::fromJSON(action->toJSON()), *action);
    }
}

TEST(GestureAction, OnlyAnObjectIsAnAction) {
    for (const char* text : {"[]", "\"keys\"", "null", "3"}) EXPECT_FALSE(decodeText<GestureAction>(text)) << text;
}

TEST(GestureAction, EqualityTellsAbsentFromEmpty) {
    GestureAction a;
    a.type = ActionType::run;
    GestureAction b = a;
    // Empty arguments and no arguments are different values, so the comparison must not treat ""
    // as unset.
    b.args = "";
    EXPECT_NE(a, b);
    b.args.reset();
    EXPECT_EQ(a, b);
}

TEST(GestureAction, ShorthandsFillOnlyTheirFields) {
    const auto k = GestureAction::keys("Ctrl+Up", "Mission Control");
    EXPECT_EQ(compactText(k.toJSON()),
              R"({"type":"keys","combo":"Ctrl+Up","button":null,"path":null,"args":null,"label":"Mission Control"})");
    const auto m = GestureAction::mouse("Back");
    EXPECT_EQ(compactText(m.toJSON()),
              R"({"type":"mouse","combo":null,"button":"Back","path":null,"args":null,"label":null})");
}

TEST(ActionType, RawValuesAreExact) {
    EXPECT_EQ(actionType("keys"), ActionType::keys);
    // This lookup minds the case, unlike decoding from JSON, which takes "Mouse" and "KEYS".
    EXPECT_EQ(actionType("Keys"), std::nullopt);
    EXPECT_EQ(actionType("launch"), std::nullopt);
    EXPECT_EQ(rawValue(ActionType::run), "run");
}

}  // namespace
}  // namespace kestrilo
