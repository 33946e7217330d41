/*
 * Keeps track of whether the process named agentName is running and reports each change through
 * onChange. Launch notices, matching termination notices and a repeating timer all lead to
 * check(), which compares a fresh process query with isRunning_. The notices go through
 * checkSoon(), which merges a burst into one check, while the timer checks directly. The callbacks
 * hold self_ weakly, so one that comes after the watcher's destruction does nothing.
 */
#include "app/mouse/OptionsPlusWatcher.h"

#include <string>

#include "core/store/Diag.h"
#include "core/text/Utf8.h"
#include "platform/posix/ProcessList.h"

namespace kestrilo {

OptionsPlusWatcher::OptionsPlusWatcher(platform::Workspace& workspace, std::shared_ptr<platform::RunLoop> loop,
                                       ProcessQuery processQuery)
    : workspace_(workspace),
      loop_(std::move(loop)),
      processQuery_(std::move(processQuery)),
      self_(std::make_shared<OptionsPlusWatcher*>(this)) {
    // The first reading sets the starting point without a call to onChange; later checks report
    // only departures from it.
    isRunning_ = processQuery_(agentName);
}

OptionsPlusWatcher::~OptionsPlusWatcher() { stop(); }

OptionsPlusWatcher::ProcessQuery OptionsPlusWatcher::defaultProcessQuery() {
    return [](std::string_view name) { return isProcessRunning(name); };
}

// Each call adds two observers and a timer, so a second start() needs a stop() in between.
void OptionsPlusWatcher::start() {
    std::weak_ptr<OptionsPlusWatcher*> weak = self_;
    observers_.push_back(workspace_.observe(platform::Workspace::Event::didLaunchApplication, loop_,
                                            [weak](const platform::Workspace::Notification&) {
                                                if (auto self = weak.lock()) (*self)->checkSoon();
                                            }));
    observers_.push_back(workspace_.observe(platform::Workspace::Event::didTerminateApplication, loop_,
                                            [weak](const platform::Workspace::Notification& ended) {
                                                auto self = weak.lock();
                                                if (self && (*self)->mayBeTheAgentsEnd(ended)) (*self)->checkSoon();
                                            }));
    // The timer catches a start or end that came without a notification.
    timers_.push_back(loop_->addRepeatingTimer(loop_->clock().now() + checkInterval, checkInterval, [weak] {
        if (auto self = weak.lock()) (*self)->check();
    }));
}

void OptionsPlusWatcher::stop() {
    for (auto& timer : timers_) timer->invalidate();
    timers_.clear();
    for (auto& observer : observers_) observer.cancel();
    observers_.clear();
    // Clearing the flag also disarms a check already queued on the loop, which returns when it
    // finds it unset.
    checkQueued_ = false;
}

void OptionsPlusWatcher::checkSoon() {
    if (checkQueued_) return;
    checkQueued_ = true;
    // A block performed now runs in the loop's next turn, after every
    // notification this turn delivers.
    loop_->perform([weak = std::weak_ptr<OptionsPlusWatcher*>(self_)] {
        auto self = weak.lock();
        if (!self || !(*self)->checkQueued_) return;
        (*self)->checkQueued_ = false;
        (*self)->check();
    });
}

// A cheap filter before the process list is searched. When the ended application cannot be
// identified it answers true, since a needless check costs less than a missed end.
bool OptionsPlusWatcher::mayBeTheAgentsEnd(const platform::Workspace::Notification& ended) const {
    if (!isRunning_) return false;
    if (!ended.application || !ended.application->executablePath) return true;
    const std::string& path = *ended.application->executablePath;
    const auto slash = path.rfind('/');
    // A replaced file reads "<name> (deleted)".
    return std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1).starts_with(agentName);
}

void OptionsPlusWatcher::check() {
    const bool now = processQuery_(agentName);
    if (now == isRunning_) return;
    // Updated before onChange runs, so a listener that looks at the state sees the new one.
    isRunning_ = now;
    Diag::log([now] { return std::string(now ? "options+: running" : "options+: not running"); });
    if (onChange) onChange(now);
}

bool OptionsPlusWatcher::isProcessRunning(std::string_view name) {
    return isProcessRunning(name, platform::ProcessList::defaultRoot);
}

bool OptionsPlusWatcher::isProcessRunning(std::string_view name, const std::filesystem::path& processRoot) {
    for (auto pid : platform::ProcessList::processIds(processRoot)) {
        auto path = platform::ProcessList::executablePath(pid, processRoot);
        // A process without a readable path, for instance one that has just ended, is skipped and
        // the search goes on.
        if (!path) continue;
        // The bytes up to the first NUL, read as UTF-8 with invalid sequences replaced.
        std::string text = text::sanitizedUtf8(std::string_view(*path).substr(0, path->find('\0')));
        auto slash = text.rfind('/');
        std::string_view fileName = slash == std::string::npos ? std::string_view(text)
                                                               : std::string_view(text).substr(slash + 1);
        // The last path component must match in full: /usr/bin/foo matches foo, but
        // /usr/bin/foobar does not.
        if (fileName == name) return true;
    }
    return false;
}

}  // namespace kestrilo
