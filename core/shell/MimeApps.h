#pragma once
// The user's choice of application per content type and address scheme:
// the "Default Applications" group of mimeapps.list, as xdg-mime writes it
// and the desktops (GIO, xdg-open) read it. A rewrite keeps every other
// line, group and comment of the file as it was. Pure text in and out.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace kestrilo::MimeApps {

inline constexpr std::string_view fileName = "mimeapps.list";
inline constexpr std::string_view defaultsGroup = "Default Applications";

// Whether `entry` (a desktop entry's file name) comes first for `type` in
// `text`'s defaults.
[[nodiscard]] bool isDefault(std::string_view text, std::string_view type, std::string_view entry);

// `text` (empty for a file not there yet) with `entry` as the default for
// `type`, replacing the one before as xdg-mime does; nothing when it already
// is. Fails when `text` is not a key file, which is then best left alone.
[[nodiscard]] std::expected<std::optional<std::string>, platform::Error> withDefault(std::string_view text,
                                                                                   std::string_view type,
                                                                                   std::string_view entry);

}  // namespace kestrilo::MimeApps
