#pragma once
// Knows whether Logi Options+ runs and tells its owner when that changes, so
// that the system can step aside (divert no buttons) while it does. It only
// detects the other program; it never talks to it.
//
// Logi Options+ counts as running while a process whose executable file is
// named exactly "logioptionsplus_agent" runs: the processes are the
// evidence. An application's identifier is not (on X11 it is a window's
// class, which any program may give its windows): a launch, or an end that
// may be the agent's, only prompts another look at the processes.
//
// Lives on one run loop, the main one unless told otherwise: construct,
// start, stop, read isRunning() and destroy it there; checks and onChange run
// there too. It has no lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/Workspace.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {

class OptionsPlusWatcher {
public:
    static constexpr std::string_view agentName = "logioptionsplus_agent";
    static constexpr platform::Duration checkInterval = platform::seconds(3.0);

    // Whether a process with a given executable file name runs.
    using ProcessQuery = std::function<bool(std::string_view name)>;

    // Takes the first reading at once, with no log line and no callback.
    // `processQuery` stands in for the real process scan in tests.
    explicit OptionsPlusWatcher(platform::Workspace& workspace,
                                std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::main(),
                                ProcessQuery processQuery = defaultProcessQuery());
    ~OptionsPlusWatcher();
    OptionsPlusWatcher(const OptionsPlusWatcher&) = delete;
    OptionsPlusWatcher& operator=(const OptionsPlusWatcher&) = delete;

    // Called with the new state, on the loop, only when the state changes.
    std::function<void(bool running)> onChange;

    // The state the latest check found.
    [[nodiscard]] bool isRunning() const { return isRunning_; }

    // Checks every 3 s (on the loop's clock), not at once, and after the
    // launches and ends the workspace reports: once for all those delivered
    // in one turn of the loop, in the turn after them (a window manager that
    // lists hundreds of windows at once reports hundreds of launches, and a
    // scan of the processes is milliseconds). An end needs no check when it
    // cannot be the agent's: while none was found, or when the application's
    // executable is known and named otherwise. A second start adds a second
    // set of observers and a second timer.
    void start();
    // Ends every check start() set up; the state keeps its last value.
    // Harmless when never started.
    void stop();

    // Whether a process whose executable's file name equals `name` exactly
    // (case-sensitive) runs: scans /proc. Processes whose executable cannot
    // be read are skipped; an unreadable process list means none runs.
    [[nodiscard]] static bool isProcessRunning(std::string_view name);
    // The same over a folder laid out like /proc.
    [[nodiscard]] static bool isProcessRunning(std::string_view name, const std::filesystem::path& processRoot);

private:
    static ProcessQuery defaultProcessQuery();
    void check();
    // Queues one check behind what the loop holds now, unless one waits.
    void checkSoon();
    [[nodiscard]] bool mayBeTheAgentsEnd(const platform::Workspace::Notification& ended) const;

    platform::Workspace& workspace_;
    const std::shared_ptr<platform::RunLoop> loop_;
    const ProcessQuery processQuery_;

    bool isRunning_ = false;
    bool checkQueued_ = false;  // cleared by the check and by stop()
    std::vector<platform::Subscription> observers_;
    // Every timer start() made: a second start() keeps the first timer
    // running, and stop() must end both, or checks would go on after it.
    std::vector<std::shared_ptr<platform::Timer>> timers_;
    // What the observers and timers hold weakly: gone with the watcher, so a
    // block already queued on the loop does nothing.
    std::shared_ptr<OptionsPlusWatcher*> self_;
};

}  // namespace kestrilo
