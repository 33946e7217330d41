/*
 * Keeps the running applications, the pid in front and a log of open requests, and tells observers
 * what happens. launch(), activate() and terminate() change the state under the mutex, release it
 * and then call notify(), which reaches the handlers registered through observe(). The open calls
 * log the request first, then answer through the opener or from the failures set beforehand. The
 * mutex guards the state but is not held while observers, the opener or a completion are called.
 */
#include "platform/sim/SimWorkspace.h"

#include <algorithm>
#include <atomic>

#include "platform/runtime/GlobalQueue.h"
#include "platform/runtime/ObserveOn.h"

namespace kestrilo::platform {

SimWorkspace::SimWorkspace(AddressOpener addressOpener) : addressOpener_(std::move(addressOpener)) {}

std::optional<RunningApplication> SimWorkspace::frontmostApplication() const {
    std::lock_guard lock(mutex_);
    if (!front_) return std::nullopt;
    // front_ holds just the pid and the application is looked up on each call, so one that
    // launch() replaced under the same pid shows its new data.
    for (const auto& app : applications_) {
        if (app.pid == *front_) return app;
    }
    return std::nullopt;
}

std::vector<RunningApplication> SimWorkspace::runningApplications() const {
    std::lock_guard lock(mutex_);
    return applications_;
}

bool SimWorkspace::activate(std::int32_t pid) {
    std::optional<RunningApplication> activated;
    {
        std::lock_guard lock(mutex_);
        for (const auto& app : applications_) {
            if (app.pid == pid) activated = app;
        }
        if (!activated) return false;
        // Already in front: a success, but without a notification. This also holds right after
        // launch() has replaced the front application, since front_ keeps the pid.
        if (front_ == pid) return true;
        front_ = pid;
    }
    // Sent with the lock released. The mutex is not recursive, so a handler run within this call
    // that asked for frontmostApplication() would otherwise deadlock.
    notify(Event::didActivateApplication, activated);
    return true;
}

Subscription SimWorkspace::observe(Event event, std::shared_ptr<RunLoop> deliverOn,
                                   std::function<void(const Notification&)> handler) {
    return observeOn(observers_, event, std::move(deliverOn), std::move(handler));
}

void SimWorkspace::notify(Event event, const std::optional<RunningApplication>& application) {
    observers_.notify(event, Notification{event, application});
}

bool SimWorkspace::openURL(const std::string& address) {
    AddressOpener opener;
    {
        std::lock_guard lock(mutex_);
        opened_.push_back(OpenRequest{OpenRequest::Kind::url, address, {}});
        // Copied so that it can run without the lock and a slow opener holds up no other call. The
        // request stays in the log whatever the opener answers; with no opener it counts as
        // opened.
        opener = addressOpener_;
    }
    return opener ? opener(address) : true;
}

bool SimWorkspace::openFile(const std::string& path) {
    AddressOpener opener;
    {
        std::lock_guard lock(mutex_);
        opened_.push_back(OpenRequest{OpenRequest::Kind::file, path, {}});
        opener = addressOpener_;
    }
    return opener ? opener(path) : true;
}

void SimWorkspace::openApplication(const std::string& path, OpenConfiguration configuration,
                                   OpenCompletion completion) {
    std::optional<Error> failure;
    {
        std::lock_guard lock(mutex_);
        opened_.push_back(OpenRequest{OpenRequest::Kind::application, path, configuration.arguments});
        // The loop does not stop at a match, so of several messages set for one path the last one
        // wins.
        for (const auto& [failing, message] : openFailures_) {
            if (failing == path) failure = Error::withMessage(message);
        }
    }
    if (!completion) return;
    // As on the real desktop, the completion comes later on another queue.
    GlobalQueue::get(QualityOfService::utility)
        ->perform([completion = std::move(completion), failure = std::move(failure)]() mutable {
            completion(std::move(failure));
        });
}

std::optional<Image> SimWorkspace::iconForFile(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        if (iconFailures_.contains(path)) return std::nullopt;
    }
    // A 32 x 32 icon whose colour follows the path (FNV-1a), opaque in the
    // middle and fading at the border, so that scaling and alpha show.
    std::uint32_t hash = 2166136261u;
    // The product wraps modulo 2^32. Reading the bytes as unsigned char keeps values from 0x80 up
    // from being sign-extended into the upper bits of the hash.
    for (unsigned char c : path) hash = (hash ^ c) * 16777619u;
    Image icon{32, 32, {}};
    icon.rgba.reserve(32 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Distance to the nearest border: 0 on the outermost ring, 15 in the middle.
            int edge = std::min({x, y, 31 - x, 31 - y});
            icon.rgba.push_back(static_cast<std::uint8_t>(hash));
            icon.rgba.push_back(static_cast<std::uint8_t>(hash >> 8));
            icon.rgba.push_back(static_cast<std::uint8_t>(hash >> 16));
            // Alpha from the outermost ring inwards is 0, 64, 128, 192, then 255. The cut is at 4
            // because 4 * 64 is 256, which would wrap to 0 in a byte.
            icon.rgba.push_back(static_cast<std::uint8_t>(edge >= 4 ? 255 : edge * 64));
        }
    }
    return icon;
}

void SimWorkspace::launch(RunningApplication application, Activation activation) {
    {
        std::lock_guard lock(mutex_);
        // The old entry goes and the new one is added at the end under one lock, so no reader sees
        // the pid missing or twice.
        std::erase_if(applications_, [&](const RunningApplication& a) { return a.pid == application.pid; });
        applications_.push_back(application);
    }
    notify(Event::didLaunchApplication, application);
    // Runs after the launch notification, so observers are told of the launch before the
    // activation, and outside the lock, which activate() takes itself.
    if (activation == Activation::bringToFront) activate(application.pid);
}

bool SimWorkspace::terminate(std::int32_t pid) {
    std::optional<RunningApplication> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(applications_.begin(), applications_.end(),
                               [&](const RunningApplication& a) { return a.pid == pid; });
        if (it == applications_.end()) return false;
        // Copied before the erase destroys the element, as the notification still needs it.
        gone = *it;
        applications_.erase(it);
        // No other application moves up, and no activation event is sent for the change.
        if (front_ == pid) front_.reset();
    }
    notify(Event::didTerminateApplication, gone);
    return true;
}

void SimWorkspace::clearFrontmost() {
    std::lock_guard lock(mutex_);
    front_.reset();
}

void SimWorkspace::wake() { notify(Event::didWake, std::nullopt); }

std::vector<SimWorkspace::OpenRequest> SimWorkspace::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void SimWorkspace::failOpening(const std::string& path, std::string message) {
    std::lock_guard lock(mutex_);
    openFailures_.emplace_back(path, std::move(message));
}

void SimWorkspace::failIcon(const std::string& path) {
    std::lock_guard lock(mutex_);
    iconFailures_.insert(path);
}

}  // namespace kestrilo::platform
