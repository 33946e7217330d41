#pragma once
// Opening an application of a Linux desktop with arguments, as a program
// that lives on by itself: in a session of its own, with the default signal
// mask and dispositions, 0-2 on /dev/null and no other descriptor of this
// process.
//
// - A desktop entry ("*.desktop") goes through GIO, which the desktops use
//   themselves (TryExec, Path, Terminal, the field codes); the arguments take
//   the place of its file or address field code (%f, %F, %u, %U: the first
//   one, the others go), or follow its command when it has none.
// - An application bundle ("*.app" folder) starts the executable that its
//   Info.plist names (CFBundleExecutable, in Contents/MacOS), with the
//   arguments after it; the child is reaped when it ends.
//
// Nothing is waited for beyond the start. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace kestrilo::platform {

[[nodiscard]] std::expected<void, Error> launchApplication(const std::filesystem::path& application,
                                                           const std::vector<std::string>& arguments);

}  // namespace kestrilo::platform
