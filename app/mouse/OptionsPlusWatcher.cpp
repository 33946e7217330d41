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
    isRunning_ = processQuery_(agentName);
}

OptionsPlusWatcher::~OptionsPlusWatcher() { stop(); }

OptionsPlusWatcher::ProcessQuery OptionsPlusWatcher::defaultProcessQuery() {
    return [](std::string_view name) { return isProcessRunning(name); };
}

void OptionsPlusWatcher::start() {
    std::weak_ptr<OptionsPlusWatcher*> weak = self_;
    auto checkOnLoop = [weak] {
        if (auto self = weak.lock()) (*self)->check();
    };
    for (auto event : {platform::Workspace::Event::didLaunchApplication,
                       platform::Workspace::Event::didTerminateApplication}) {
        observers_.push_back(
            workspace_.observe(event, loop_, [checkOnLoop](const platform::Workspace::Notification&) { checkOnLoop(); }));
    }
    timers_.push_back(loop_->addRepeatingTimer(loop_->clock().now() + checkInterval, checkInterval, checkOnLoop));
}

void OptionsPlusWatcher::stop() {
    for (auto& timer : timers_) timer->invalidate();
    timers_.clear();
    for (auto& observer : observers_) observer.cancel();
    observers_.clear();
}

void OptionsPlusWatcher::check() {
    const bool now = processQuery_(agentName);
    if (now == isRunning_) return;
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
        if (!path) continue;
        // The bytes up to the first NUL, read as UTF-8 with invalid sequences replaced.
        std::string text = text::sanitizedUtf8(std::string_view(*path).substr(0, path->find('\0')));
        auto slash = text.rfind('/');
        std::string_view fileName = slash == std::string::npos ? std::string_view(text)
                                                               : std::string_view(text).substr(slash + 1);
        if (fileName == name) return true;
    }
    return false;
}

}  // namespace kestrilo
