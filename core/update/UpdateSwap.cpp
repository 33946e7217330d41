/*
 * Joins the text of the shell script that replaces the installed app, and gives the C++ side what
 * it shares with that script: where the old app is set aside, and when one lying there counts as
 * left over. The old app's name stands in both oldPath() and the script and has to stay the same
 * in both. The script touches the old app once it is aside, so that the age isLeftover() measures
 * starts then.
 */
#include "core/update/UpdateSwap.h"

#include <string>

#include "core/shell/AppStartScript.h"
#include "core/update/UpdatePolicy.h"

namespace kestrilo::UpdateSwap {

// Lies in the installed app's own folder, so that setting the app aside is a rename there and not
// a copy: /Users/me/Applications/Kestrilo.app gives /Users/me/Applications/.Kestrilo-old.app.
std::filesystem::path oldPath() {
    const auto installed = UpdatePolicy::installedPath();
    // Without this an empty path would have an empty parent, and the result would be a bare
    // relative name, looked up in whatever folder is current.
    if (installed.empty()) return {};
    return installed.parent_path() / ".Kestrilo-old.app";
}

bool isLeftover(std::chrono::system_clock::time_point modified, Swap swap,
                std::chrono::system_clock::time_point now) {
    // Strictly more than the age: an app modified at 10:00:00 is not left over at 11:00:00 but is
    // at 11:00:01. A time in the future gives a negative difference, so the answer is no. While a
    // swap runs it is no at any age, since the old app may be the only copy to put back.
    return swap == Swap::idle && now - modified > leftoverAge;
}

namespace {

// Starts right after the opening bracket, because "#!" has to be the first two bytes of a script.
// The other two pieces begin with a line feed, so that each starts on a line of its own.
constexpr std::string_view kHead = R"SCRIPT(#!/bin/sh
# Swaps the staged app into place once the running one has quit, deletes the
# old app once the new one is still running 5 s after it was started, and
# puts the old one back when it is not.

)SCRIPT";

// The redirection stands before the steps, so that the errors of their mv and rm land in the log
// too. The arguments are told apart by position alone, and any mode but "settings" counts as
// background.
constexpr std::string_view kLog = R"SCRIPT(
# Everything it says goes to install.log beside it. A log that cannot be
# opened must not end the script, with the app already quit: "command" keeps
# the failed redirection from ending sh, as it would for a plain "exec". It
# then goes on without a log, and writes nowhere rather than to whatever it
# was handed.
command exec >"$(dirname "$0")/install.log" 2>&1 || command exec >/dev/null 2>&1 || exec >&- 2>&-

pid="$1"
new="$2"
app="$3"
mode="$4"
version="$5"
lock="$6"
old="$(dirname "$app")/.Kestrilo-old.app"

)SCRIPT";

// Moving the installed app aside divides the failures that stop a swap: up to that move they end
// in keep, which moves nothing, and after it in roll_back, which needs the old app. Both exit, so
// nothing runs after a call to them. The lock rests on mkdir, which succeeds for one caller only;
// 2400 rounds of 0.1 s make its 4 minutes. The signal trap exits so that the exit trap frees the
// lock. If a new 1.4.0 stops within the 5 s, the old app normally returns with "--update-failed
// 1.4.0".
constexpr std::string_view kSteps = R"SCRIPT(
launch() {
    if [ "$mode" = settings ]; then start "$1"; else start "$1" --background; fi
}

# The old app again, told which version did not install so that it leaves it alone.
launch_failed() {
    if [ "$mode" = settings ]; then
        start "$1" --update-failed "$version"
    else
        start "$1" --background --update-failed "$version"
    fi
}

# Nothing at all at the path, not even a link: "mv" onto a folder that is still there would move into it.
gone() {
    [ ! -e "$1" ] && [ ! -L "$1" ]
}

# Gives up before the installed app was touched and starts it again as it is.
# With no app in place but one at the old place, set aside by a swap that
# stopped before moving the new one in, that one is started where it is.
keep() {
    if [ ! -d "$app" ] && [ -d "$old" ]; then
        say "$1, no $app, opening $old where it is"
        launch_failed "$old"
        exit 1
    fi
    say "$1, keeping $app"
    launch_failed "$app"
    exit 1
}

# Takes the new app out and puts the old one back in its place and starts it.
# Only this script deletes the old app while it holds the lock, so it is there;
# when it is not, that is a failure all the same and the installed app starts
# again. An old app that cannot be put back whole is started where it is.
roll_back() {
    if [ ! -d "$old" ]; then
        say "no $old to put back, opening $app again"
        launch "$app"
        exit 1
    fi
    if ! rm -rf "$app" || ! gone "$app"; then
        say "could not clear $app, opening $old where it is"
        launch_failed "$old"
        exit 1
    fi
    if ! mv "$old" "$app"; then
        say "could not put $old back, opening it where it is"
        launch_failed "$old"
        exit 1
    fi
    launch_failed "$app"
    exit 1
}

# Waits while the app's process runs, up to the given number of tenths of a second.
wait_for_exit() {
    i=0
    while alive "$pid" && [ "$i" -lt "$1" ]; do
        sleep 0.1
        i=$((i + 1))
    done
}

# Waits up to 4 minutes for another swap to let go of the lock. Each swap
# writes its process id into it: a lock whose process has gone never finished
# and is taken over however new, one whose process runs never is, however old.
# A lock without an id was taken a moment ago, or by a swap that died before
# writing it, and is taken over once it is over 3 minutes old.
take_lock() {
    i=0
    until mkdir "$lock" 2>/dev/null; do
        [ "$i" -lt 2400 ] || return 1
        owner="$(cat "$lock/pid" 2>/dev/null)"
        if [ -n "$owner" ]; then
            if ! alive "$owner"; then
                say "$lock is held by $owner, which is no longer running, taking it over"
                rm -rf "$lock"
            fi
        elif [ -n "$(find "$lock" -maxdepth 0 -mmin +3 2>/dev/null)" ]; then
            say "$lock has no pid in it and is over 3 minutes old, taking it over"
            rm -rf "$lock"
        fi
        sleep 0.1
        i=$((i + 1))
    done
    say "$$" >"$lock/pid"
}

# The lock goes only while it is still this swap's: one taken over from it belongs to the other swap.
release_lock() {
    if [ "$(cat "$lock/pid" 2>/dev/null)" = "$$" ]; then rm -rf "$lock"; fi
}

# Up to 15 s for the app to quit; then it is killed and given 5 s more. One
# that outlives even that is still running from the installed place, and
# nothing there may be moved under it.
wait_for_exit 150
if alive "$pid"; then
    say "$pid still running after 15 s, killing it"
    kill -9 "$pid"
    wait_for_exit 50
    if alive "$pid"; then
        keep "$pid still running after kill -9"
    fi
fi

take_lock || keep "another swap still holds $lock after 4 minutes"
trap release_lock EXIT
trap 'exit 1' HUP INT TERM

# A swap that stopped after moving the installed app aside, before moving the
# new one in, left the only copy at the old place: it goes back first, so that
# clearing the old place never deletes it.
if gone "$app" && [ -d "$old" ]; then
    say "no $app, only $old an earlier swap set aside, putting it back"
    mv "$old" "$app" || keep "could not put $old back"
fi

# The installed app is touched only with the new app there and the old place clear.
[ -f "$new/Contents/MacOS/Kestrilo" ] || keep "no app at $new"
if ! rm -rf "$old" || ! gone "$old"; then
    keep "could not clear $old"
fi
mv "$app" "$old" || keep "could not move $app aside"

# The old app's time is now, not when it was built: the app's start-up sweep
# deletes one only once it is an hour old.
touch "$old" || say "could not touch $old"
if ! gone "$app" || ! mv "$new" "$app"; then
    say "could not move $new into place, putting the old one back"
    roll_back
fi
if ! launch "$app"; then
    say "could not open $app, putting the old one back"
    roll_back
fi

# The old app stays until the new one is still running 5 s after it was started; only then does it go.
sleep 5
if ! running; then
    say "$app not running 5 s after opening it, putting the old one back"
    roll_back
fi
rm -rf "$old" || say "could not delete $old, the app deletes it once it is an hour old"
say "installed, $app running"
)SCRIPT";

}  // namespace

std::string_view script() {
    // The shared functions go before kSteps, which calls them as it runs, and after kLog, so that
    // their output is logged too. The text is built on the first call and kept, as the returned
    // view would otherwise point into a string that is gone.
    static const std::string text = std::string(kHead) + std::string(AppStartScript::safePath) + std::string(kLog) +
                                    std::string(AppStartScript::functions) + std::string(kSteps);
    return text;
}

}  // namespace kestrilo::UpdateSwap
