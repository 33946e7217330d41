// JSON text into our tree and back.
// - Parsing never crashes or loops, whatever the bytes.
// - What parses is written in both layouts, unless it holds a number that is
//   not finite, and reads back as the same tree; writing that again gives the
//   same text.
// - Writing never produces invalid UTF-8, even from strings that are not.
// - A depth limit rejects exactly the texts that nest deeper than it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/text/Utf8.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using namespace kestrilo;

bool holdsNonFinite(const json::Value& v) {
    if (const double* d = v.rawDouble()) return !std::isfinite(*d);
    if (const auto* a = v.asArray()) {
        for (const auto& element : *a)
            if (holdsNonFinite(element)) return true;
    }
    if (const auto* o = v.asObject()) {
        for (const auto& m : *o)
            if (holdsNonFinite(m.value)) return true;
    }
    return false;
}

// Containers count one level each; a scalar counts none.
std::size_t depth(const json::Value& v) {
    std::size_t below = 0;
    if (const auto* a = v.asArray()) {
        for (const auto& element : *a) below = std::max(below, depth(element));
        return below + 1;
    }
    if (const auto* o = v.asObject()) {
        for (const auto& m : *o) below = std::max(below, depth(m.value));
        return below + 1;
    }
    return 0;
}

// How deep the brackets of a JSON text nest, strings aside. The tree can be
// shallower: a duplicate key drops the value it replaces, however deep.
std::size_t nesting(std::string_view text) {
    std::size_t open = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++open);
        } else if (c == ']' || c == '}') {
            --open;
        }
    }
    return deepest;
}

// `v` written in both layouts reads back as `expected`.
void checkWritesAs(const json::Value& v, const json::Value& expected) {
    for (const auto layout : {json::Layout::Pretty, json::Layout::Compact}) {
        const auto text = json::write(v, layout);
        if (!text) {
            KESTRILO_FUZZ_CHECK(holdsNonFinite(v));
            continue;
        }
        KESTRILO_FUZZ_CHECK(!holdsNonFinite(v));
        KESTRILO_FUZZ_CHECK(text::isValidUtf8(*text));
        const auto back = json::parse(*text);
        KESTRILO_FUZZ_CHECK(back.has_value());
        KESTRILO_FUZZ_CHECK(*back == expected);
        const auto again = json::write(*back, layout);
        KESTRILO_FUZZ_CHECK(again.has_value());
        KESTRILO_FUZZ_CHECK(*again == *text);
    }
}

void checkParsedText(std::string_view text) {
    const auto tree = json::parse(text);
    if (!tree) return;
    checkWritesAs(*tree, *tree);

    constexpr std::size_t shallow = 4;
    const auto limited = json::parse(text, json::ParseLimits{.maxDepth = shallow});
    const std::size_t nested = nesting(text);
    KESTRILO_FUZZ_CHECK(depth(*tree) <= nested);
    KESTRILO_FUZZ_CHECK(limited.has_value() == (nested <= shallow));
    if (limited) KESTRILO_FUZZ_CHECK(*limited == *tree);
}

// Trees a parser never gives: strings of any bytes as keys and values, and
// numbers of any bit pattern. The writer repairs the strings.
void checkBuiltTree(std::span<const std::uint8_t> bytes) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string_view key = raw.substr(0, raw.size() / 2);
    const std::string_view value = raw.substr(raw.size() / 2);
    json::Object object;
    object.set(std::string(key), json::Value(value));
    json::Object repaired;
    repaired.set(text::sanitizedUtf8(key), json::Value(text::sanitizedUtf8(value)));
    checkWritesAs(json::Value(json::Array{json::Value(std::move(object))}),
                  json::Value(json::Array{json::Value(std::move(repaired))}));

    std::string quoted;
    json::appendQuoted(quoted, raw);
    KESTRILO_FUZZ_CHECK(text::isValidUtf8(quoted));

    fuzz::FuzzInput numbers(bytes);
    const auto integer = numbers.take<std::int64_t>();
    checkWritesAs(json::Value(integer), json::Value(integer));
    const double real = numbers.takeDouble();
    checkWritesAs(json::Value(real), json::Value(real));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    checkParsedText(std::string_view(reinterpret_cast<const char*>(data), size));
    checkBuiltTree(bytes);
    return 0;
}
