#pragma once
// Reads JSON text into a json::Value. Validating (UTF-8, numbers, structure),
// with limits on depth and size so that outside input cannot exhaust the stack
// or memory. Duplicate keys: the last one wins.

#include <cstddef>
#include <string_view>

#include "core/json/Value.h"

namespace kestrilo::json {

struct ParseLimits {
    std::size_t maxDepth = 512;
    std::size_t maxBytes = 64u << 20;
};

[[nodiscard]] Result<Value> parse(std::string_view text, const ParseLimits& limits = {});

}  // namespace kestrilo::json
