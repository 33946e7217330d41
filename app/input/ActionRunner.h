#pragma once
// Performs configured gesture actions: posts key combinations, media keys and
// mouse clicks, toggles the SmartShift wheel of the mouse that made the
// gesture, or opens an address, application, executable, folder or file.
// An application is an existing bundle ("*.app") or desktop entry
// ("*.desktop" file), opened by the workspace with the action's arguments; an
// executable file starts in its own folder, detached as a program started
// from a menu (a session of its own, 0-2 on /dev/null, default signals); any
// other file, folder or address goes to the workspace. A path that does not
// exist, or what cannot be started or handed over, is logged on one line
// ("action: <path> FAILED <reason>").
//
// Actions run one at a time, in the order they were queued, on the serial
// queue "Kestrilo actions" (created on the first enqueue); enqueue returns at
// once and may be called from any thread. Every event posted carries the
// synthesized-input marker and is posted at the HID location, so it passes
// the program's own tap untouched.
//
// One runner serves the whole process (the gesture engine and the settings
// page's "test" share it); it is handed the desktop it posts to rather than
// reaching for global services. Destroying it drops the actions not yet run
// and waits for the one in progress.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/model/EventFlags.h"
#include "core/model/GestureAction.h"
#include "core/model/KeyCombo.h"
#include "core/model/MediaKey.h"
#include "platform/EventSource.h"
#include "platform/InputEvents.h"
#include "platform/Workspace.h"
#include "platform/runtime/SerialQueue.h"

namespace kestrilo {

class ActionRunner {
public:
    // Flips the SmartShift wheel of the mouse with this id (none: the mouse
    // service chooses). Runs on the actions queue.
    using ToggleWheelMode = std::function<void(const std::optional<std::string>& deviceId)>;

    static constexpr std::string_view queueLabel = "Kestrilo actions";

    ActionRunner(platform::InputEvents& input, platform::Workspace& workspace);
    ~ActionRunner();
    ActionRunner(const ActionRunner&) = delete;
    ActionRunner& operator=(const ActionRunner&) = delete;

    // What became of one action, on the actions queue: nothing when it ran
    // or was handed to the desktop (which may still fail to show it), else
    // why not, in words (the reason of the log's FAILED line).
    using Finished = std::function<void(std::optional<std::string> failure)>;

    // `source`: the id of the mouse whose button made the gesture; none for
    // back and forward and for a test from the settings page. `finished`,
    // when given, is called once, when the action has run (an application
    // once the desktop has answered whether it started it).
    void enqueue(GestureAction action, std::optional<std::string> source, Finished finished = nullptr);

    // Set by the application at start-up (main thread); read on the queue.
    void setToggleWheelMode(ToggleWheelMode hook);

    // Returns once every action queued before the call has run. For tests and
    // shutdown; never from the actions queue.
    void drain();

    // These run on the actions queue.
    void send(const KeyCombo& combo);
    void sendMouseButton(const std::optional<std::string>& name);
    void open(const std::string& target, const std::optional<std::string>& arguments, Finished finished = nullptr);

private:
    void run(const GestureAction& action, const std::optional<std::string>& source, const Finished& finished);
    void sendMediaKey(MediaKey key, EventFlags modifiers);
    const platform::EventSource* eventSource();
    void post(platform::InputEvent event);

    platform::InputEvents& input_;
    platform::Workspace& workspace_;

    std::mutex queueLock_;
    std::unique_ptr<platform::SerialQueue> queue_;  // created on first use

    std::mutex hookLock_;
    ToggleWheelMode toggleWheelMode_;

    std::optional<platform::EventSource> source_;  // actions queue only; made on first post
};

}  // namespace kestrilo
