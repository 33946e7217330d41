#pragma once
// Standard Base64 (RFC 4648, "+" and "/", "=" padding). The decoder is strict:
// no white space or line breaks, no character outside the alphabet, and the
// padding present.

#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::Base64 {

[[nodiscard]] std::string encode(std::string_view bytes);

// The bytes of `text`, or nothing when it is not strict Base64.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

}  // namespace kestrilo::Base64
