/*
 * Decides from paths, the environment and the caller's findings whether to offer a move or a copy,
 * names the staging folder, and builds the command that starts the installed copy. Nothing here
 * touches the disk or starts a process: the facts are passed in, and the caller gets an argument
 * list to run.
 */
#include "core/shell/ApplicationsMove.h"

#include <utility>

#include <fmt/format.h>

#include "core/shell/AppStartScript.h"

namespace kestrilo {
namespace {

// The paths arrive as parameters, never inside the script's text. "open"
// becomes starting the bundle's executable detached in a session of its own,
// as the update swap does, and "running" looks at that one process.
constexpr std::string_view kArguments = R"SCRIPT(pid="$1"
app="$2"
original="$3"

)SCRIPT";

// Goes through fmt::format, so {0} becomes 5 and a literal brace added here would have to be
// doubled. The loop gives up after 150 naps of 0.1 s, which makes the 15 s limit.
constexpr std::string_view kSteps = R"SCRIPT(
i=0
while alive "$pid" && [ "$i" -lt 150 ]; do
    sleep 0.1
    i=$((i + 1))
done

if ! start "$app"; then
    say "could not open $app, opening $original"
    start "$original"
    exit 1
fi
sleep {0}
if ! running; then
    say "$app not running {0} s after opening it, opening $original"
    start "$original"
    exit 1
fi
exit 0
)SCRIPT";

}  // namespace

ApplicationsMove::Decision ApplicationsMove::of(const std::filesystem::path& bundlePath, const std::map<std::string, std::string>& environment,
                    bool movable, const std::set<std::filesystem::path>& declined,
                    const std::filesystem::path& installedPath) {
    // A path with a trailing slash has an empty extension, so "/x/Kestrilo.app/" stays.
    if (bundlePath.extension() != ".app") return Decision::stay;
    if (bundlePath == installedPath) return Decision::stay;
    if (auto data = environment.find("KESTRILO_DATA"); data != environment.end() && !data->second.empty())
        return Decision::stay;
    if (declined.contains(bundlePath)) return Decision::stay;
    // Translocation gives copy even when the caller reports the bundle as movable.
    if (isTranslocated(bundlePath.string())) return Decision::copy;
    if (!movable) return Decision::copy;
    return Decision::move;
}

bool ApplicationsMove::isTranslocated(std::string_view path) { return path.find(translocationMarker) != std::string_view::npos; }

std::filesystem::path ApplicationsMove::stagedPath(const std::filesystem::path& installedPath) {
    return installedPath.parent_path() / stagedName;
}

std::vector<std::string> ApplicationsMove::reopen(std::int32_t pid, const std::filesystem::path& app,
                                const std::filesystem::path& original) {
    // Only the steps are formatted; braces in the other pieces are left alone.
    std::string script = std::string(AppStartScript::safePath) + std::string(kArguments) +
                         std::string(AppStartScript::functions) +
                         fmt::format(kSteps, runningCheckDelay.count());
    // The shell takes the word after the script as $0, so the pid and the two paths arrive as $1
    // to $3.
    return {"/bin/sh", "-c", std::move(script), std::string(scriptName), std::to_string(pid), app.string(),
            original.string()};
}

}  // namespace kestrilo
