#pragma once
// The diagnostic log: "diag.log" in the data folder, one line per event,
// "HH:mm:ss.SSS" in local time, two blanks, the message, a line feed. Written
// only when the environment variable KESTRILO_DIAG is exactly "1" (but for
// the few lines logged with `always`); the switch is read on first use and
// fixed for the life of the process. The file is
// owner-only (0600) from its creation, and a missing data folder is made
// owner-only (0700); the program checks its data folder (DataFolder) before
// its first line.
//
// Messages are callables that return the text, so that with the log off
// nothing is built or allocated:
//
//     Diag::log([&] { return fmt::format("settings: SAVE FAILED {}", error.message); });
//
// Any thread may log at any time; a call never fails and never throws. Lines
// of one process never interleave and stand in the order of their time
// stamps; each line reaches the file in one append, so that lines of two
// processes sharing the folder do not overwrite each other. The message is
// composed while the log's lock is held: a message that logs in turn loses
// its nested line instead of deadlocking.

#include <string>
#include <type_traits>
#include <utility>

namespace kestrilo::Diag {

// True when KESTRILO_DIAG was "1" at the first use; fixed afterwards.
[[nodiscard]] bool enabled();

namespace detail {
using Compose = std::string (*)(void* message);
void writeLine(Compose compose, void* message) noexcept;
}  // namespace detail

// A line written whether the log is on or not (`message` as for log, called
// once): for the rare line that tells the user what to do about something
// the program cannot do (a mouse it may not open), which the log they are
// pointed to must hold.
template <class Message>
    requires std::is_invocable_v<Message&>
void always(Message&& message) {
    using Stored = std::remove_reference_t<Message>;
    detail::writeLine([](void* m) -> std::string { return std::string((*static_cast<Stored*>(m))()); },
                      const_cast<void*>(static_cast<const void*>(&message)));
}

// `message` is a callable with no arguments whose result converts to
// std::string; it is called at most once, and not at all when the log is off.
template <class Message>
    requires std::is_invocable_v<Message&>
void log(Message&& message) {
    if (enabled()) always(std::forward<Message>(message));
}

}  // namespace kestrilo::Diag
