/*
 * Parses a one-member object and reads its integer back by name.
 */
#include <gtest/gtest.h>

#include "core/json/Parser.h"

namespace kestrilo::json {
namespace {

TEST(JsonParse, ReadsAnObject) {
    auto v = parse(R"({"a": 1})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("a")->asInt64(), 1);
}

}  // namespace
}  // namespace kestrilo::json
