#pragma once
// The shell functions that the scripts starting an installed app share (the
// update swap's and the move to Applications' reopen script): one log line,
// whether a process runs, starting an app detached, and whether the one
// process a script started runs the installed executable. Text for "/bin/sh",
// put into each script ahead of its own steps.
//
// The script sets "app" to the installed bundle before it calls running.
// start sets "started", and the functions use "exe", "stat" and "state".
//
// Each script begins with `safePath`: its own commands come from the
// system's folders alone, while the app it starts gets the PATH that the
// program starting the script had (its user's, with ~/.local/bin and the
// like, which a gesture's program or the browser may be found in), as it
// gets the rest of that program's environment.

#include <string_view>

namespace kestrilo::AppStartScript {

inline constexpr std::string_view safePath = R"SCRIPT(# The PATH handed to the app, kept before the script's own replaces it.
user_path=$PATH
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH
)SCRIPT";

inline constexpr std::string_view functions = R"SCRIPT(# One line of the log, the paths in it as they are: echo would read a
# backslash in them as an escape.
say() {
    printf '%s\n' "$*"
}

# Whether a process runs: kill -0 still reaches one that has ended while its
# parent has not reaped it yet, which /proc shows in state Z; that one is gone.
# The state is the field after the last ") ", the name before it may hold any.
# Where /proc shows this shell, a stat that cannot be read belongs to a
# process its parent reaped after kill -0 reached it: gone as well. Only
# without /proc is kill -0 all there is to go by.
alive() {
    case "$1" in '' | *[!0-9]*) return 1 ;; esac
    kill -0 "$1" 2>/dev/null || return 1
    [ -e "/proc/$$/stat" ] || return 0
    stat="$(cat "/proc/$1/stat" 2>/dev/null)"
    [ -n "$stat" ] || return 1
    state=${stat##*") "}
    [ "${state%% *}" != Z ]
}

# Starts an app's executable in a session of its own, with no terminal and
# none of this script's output, and keeps its process id in "started"; fails
# when there is nothing to start. The background job stays in this script's
# process group, so setsid makes the new session in place and the id is the
# app's own (env, which gives it the PATH kept at the start, runs it in its
# own place too).
start() {
    exe="$1/Contents/MacOS/Kestrilo"
    shift
    [ -f "$exe" ] && [ -x "$exe" ] || return 1
    setsid env "PATH=$user_path" "$exe" "$@" </dev/null >/dev/null 2>&1 &
    started=$!
}

# Whether the process this script started still runs the installed
# executable: that one process, never a pattern over all of them, which any
# other process with the path in its arguments would match.
running() {
    alive "$started" && [ "/proc/$started/exe" -ef "$app/Contents/MacOS/Kestrilo" ]
}
)SCRIPT";

}  // namespace kestrilo::AppStartScript
