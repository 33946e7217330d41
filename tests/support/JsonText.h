#pragma once
// Small helpers for tests that build documents from JSON text and compare
// what records write.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/Parser.h"
#include "core/json/Writer.h"

namespace kestrilo::testing {

// The tree of a JSON text; fails the test when the text does not parse.
inline json::Value jsonOf(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << "not JSON: " << text;
    return v ? *v : json::Value();
}

// The compact text of a tree, or a marker when it cannot be written.
inline std::string compactText(const json::Value& v) {
    auto text = json::write(v, json::Layout::Compact);
    return text ? *text : "<unwritable: " + text.error().message + ">";
}

// Decodes a record type from JSON text.
template <class T>
auto decodeText(std::string_view text) {
    return T::fromJSON(jsonOf(text));
}

}  // namespace kestrilo::testing
