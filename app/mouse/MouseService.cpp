/*
 * Runs the service on a HID thread and a worker thread. Setters store values and flags under gate
 * and then signal wake, which the worker is given at its start. Both threads receive only a
 * weak_ptr, so starting them does not keep the service alive. stop() halts the service and waits
 * for switches under way, while joining the threads is left to the destructor.
 */
#include "app/mouse/MouseService.h"

#include "platform/runtime/QualityOfService.h"
#include "platform/runtime/Thread.h"

namespace kestrilo {

namespace {

// A thread's last owner may be the thread itself; it cannot wait for itself.
void joinOrDetach(std::thread& thread) {
    // Not joinable when start() never ran.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

// Hands out a shared_ptr because start() calls weak_from_this(), which needs a shared owner.
std::shared_ptr<MouseService> MouseService::create(Access access, std::shared_ptr<platform::HidSystem> hid,
                                                   std::shared_ptr<platform::Clock> clock) {
    return std::shared_ptr<MouseService>(new MouseService(access, std::move(hid), std::move(clock)));
}

MouseService::MouseService(Access access, std::shared_ptr<platform::HidSystem> hid,
                           std::shared_ptr<platform::Clock> clock)
    : access(access),
      wake(std::make_shared<ClockSemaphore>(clock, "mouse worker")),
      hid_(std::move(hid)),
      clock_(std::move(clock)) {}

// halt() comes first, or the joins could wait for threads that were never told to end. Channels
// are closed after both threads are joined or, for the calling thread, detached.
MouseService::~MouseService() {
    halt();
    joinOrDetach(thread_);
    joinOrDetach(hidThread_);
    closeChannels();
}

std::string MouseService::direction(Wheel wheel, bool inverted) {
    return std::string(wheel == Wheel::scroll ? "scroll" : "thumb wheel") + (inverted ? " inverted" : " standard");
}

// Replaces the whole map. The flag changes under the same lock, so a reader holding gate never
// sees it without the new settings.
void MouseService::setWanted(std::map<std::string, DeviceSettings> devices) {
    {
        std::lock_guard lock(gate);
        wanted = std::move(devices);
        applyRequested = true;
    }
    wake->signal();
}

void MouseService::setDiverting(Divert asked, OptionsPlus running) {
    {
        std::lock_guard lock(gate);
        // Without read-write access the stored value is forbidden, whatever was asked.
        divert = access == Access::readWrite ? asked : Divert::forbidden;
        optionsPlus = running;
        divertRequested = true;
    }
    wake->signal();
}

void MouseService::requestRefresh() {
    {
        std::lock_guard lock(gate);
        refreshRequested = true;
    }
    wake->signal();
}

// Copies all three under one lock, so that they belong to the same moment.
MouseService::Requested MouseService::requested() {
    std::lock_guard lock(gate);
    return {wanted, divert, optionsPlus};
}

std::vector<MouseInfo> MouseService::publishedMice() {
    std::lock_guard lock(gate);
    return published;
}

// Among mice of the model with known choices the first online one wins, else the first listed:
// offline A before online B gives B. Without a match the value comes back unchanged.
std::int64_t MouseService::allowedDpi(const std::string& model, std::int64_t dpi) {
    std::lock_guard lock(gate);
    const MouseInfo* best = nullptr;
    for (const auto& mouse : published) {
        if (mouse.dpiChoices.empty() || DeviceSettings::modelName(mouse.name) != model) continue;
        if (!best || (mouse.online && !best->online)) best = &mouse;
    }
    return best ? best->dpiChoices.nearest(dpi).value_or(dpi) : dpi;
}

std::shared_ptr<platform::RunLoop> MouseService::hidLoop() {
    std::lock_guard lock(gate);
    return hidRunLoop_;
}

void MouseService::start() {
    if (started_) return;
    started_ = true;
    auto opened = std::make_shared<std::binary_semaphore>(0);
    std::weak_ptr<MouseService> weak = weak_from_this();
    hidThread_ = platform::Thread::start("Kestrilo HID", platform::QualityOfService::standard,
                                        [weak, opened] { runHid(weak, opened); });
    // Blocks the caller until the HID thread releases the semaphore, so the worker starts only
    // after that.
    opened->acquire();
    thread_ = platform::Thread::start("Kestrilo mouse", platform::QualityOfService::utility,
                                     [weak, wake = wake] { runWorker(weak, wake); });
}

void MouseService::stop() {
    halt();
    std::unique_lock lock(switches_->lock);
    switches_->ended.wait(lock, [this] { return switches_->underWay == 0; });
}

void MouseService::Switches::end() {
    {
        // Counted down under the lock, so that stop() cannot miss the change between testing the
        // count and going to sleep.
        std::lock_guard guard(lock);
        --underWay;
    }
    ended.notify_all();
}

// Runs from both stop() and the destructor, so it must bear being repeated. Channels and loop are
// copied under gate and used after its release.
void MouseService::halt() {
    std::vector<Channel> taken;
    std::shared_ptr<platform::RunLoop> loop;
    {
        std::lock_guard lock(gate);
        stopping = true;
        taken = channels_;
        loop = hidRunLoop_;
    }
    // Ends a request the worker may be blocked in; the signal below then wakes it if it is idle,
    // with stopping already set.
    for (const auto& channel : taken) channel->invalidate();
    wake->signal();
    if (loop) loop->stop();
}

}  // namespace kestrilo
