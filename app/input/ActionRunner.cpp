/*
 * Turns a queued GestureAction into posted input events, a call of the wheel hook, or something
 * opened. enqueue puts run on the serial queue, and run picks the way by the action's type. Key,
 * media and mouse actions build a down and an up event and send them through post, which marks
 * them; open tests its target in a fixed order and reports through the finished callback.
 * queueLock_ guards the queue pointer and hookLock_ the hook, while source_ needs no lock because
 * it is used on the queue alone.
 */
#include "app/input/ActionRunner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "app/input/Arguments.h"
#include "app/input/SyntheticInput.h"
#include "core/model/AppSettings.h"
#include "core/store/Diag.h"
#include "core/store/Locations.h"
#include "core/text/Text.h"
#include "platform/AuxiliaryKeyEvent.h"
#include "platform/posix/Process.h"
#include "platform/posix/SpawnDetached.h"

namespace kestrilo {

namespace {

namespace fs = std::filesystem;
using platform::EventField;

constexpr std::string_view notHanded = "the desktop could not be asked to open it";
using platform::EventTap;
using platform::InputEventType;

// Buttons past left and right share the otherMouse event types, so only the number tells middle
// (2), back (3) and forward (4) apart.
struct MouseButton {
    std::string_view name;
    std::uint32_t number;
    InputEventType down;
    InputEventType up;
};

constexpr std::array<MouseButton, 5> kMouseButtons = {{
    {"left", 0, InputEventType::leftMouseDown, InputEventType::leftMouseUp},
    {"right", 1, InputEventType::rightMouseDown, InputEventType::rightMouseUp},
    {"middle", 2, InputEventType::otherMouseDown, InputEventType::otherMouseUp},
    {"back", 3, InputEventType::otherMouseDown, InputEventType::otherMouseUp},
    {"forward", 4, InputEventType::otherMouseDown, InputEventType::otherMouseUp},
}};

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// An address with a scheme of at least two characters ("https:", "mailto:");
// a one-letter scheme is a drive letter, so "C:\x" is a path. Text with blanks
// or control characters does not parse as an address.
bool isAddress(std::string_view target) {
    // No file is looked up here: "notes:1" counts as an address whether or not such a file exists,
    // while "./notes:1" is a path because '/' cannot be part of a scheme.
    if (target.starts_with('/')) return false;
    const auto colon = target.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeCharacter(target[i], i == 0)) return false;
    }
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// The path without trailing slashes, so that "Foo.app/" is still an ".app".
fs::path withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/Foo.app//" becomes "/Foo.app"; a lone "/" stays, since the loop stops at one character.
    return fs::path(path);
}

}  // namespace

ActionRunner::ActionRunner(platform::InputEvents& input, platform::Workspace& workspace)
    : input_(input), workspace_(workspace) {}

ActionRunner::~ActionRunner() {
    std::unique_ptr<platform::SerialQueue> queue;
    {
        // The queue is taken out under the lock but destroyed after it is released, so the wait
        // for the action in progress does not hold queueLock_.
        std::lock_guard lock(queueLock_);
        queue = std::move(queue_);
    }
    // This must happen in the destructor's body: the hook, its lock and source_ are declared after
    // queue_ and would be destroyed before it, while a running action may still use them.
    queue.reset();
}

void ActionRunner::enqueue(GestureAction action, std::optional<std::string> source, Finished finished) {
    std::lock_guard lock(queueLock_);
    if (!queue_) {
        queue_ = std::make_unique<platform::SerialQueue>(std::string(queueLabel),
                                                         platform::QualityOfService::userInitiated);
    }
    // Posting while queueLock_ is held keeps the destructor from taking the queue between its
    // creation and this call. The block holds a plain this, which stays valid because destruction
    // waits for the running action.
    queue_->async([this, action = std::move(action), source = std::move(source), finished = std::move(finished)] {
        run(action, source, finished);
    });
}

void ActionRunner::setToggleWheelMode(ToggleWheelMode hook) {
    std::lock_guard lock(hookLock_);
    toggleWheelMode_ = std::move(hook);
}

void ActionRunner::drain() {
    platform::SerialQueue* queue = nullptr;
    {
        // The lock covers only the copying of the pointer, so other threads can enqueue during the
        // wait. The pointer is borrowed: the runner must not be destroyed until drain returns.
        std::lock_guard lock(queueLock_);
        queue = queue_.get();
    }
    if (queue) queue->drain();
}

void ActionRunner::run(const GestureAction& action, const std::optional<std::string>& source, const Finished& finished) {
    const auto done = [&](std::optional<std::string> failure = std::nullopt) {
        if (finished) finished(std::move(failure));
    };
    switch (action.type) {
        case ActionType::none:
            return done();
        case ActionType::keys: {
            auto combo = KeyCombo::parse(action.combo ? std::optional<std::string_view>(*action.combo) : std::nullopt);
            if (combo) {
                send(*combo);
                return done();
            }
            Diag::log([&] { return fmt::format("action: bad combo '{}'", action.combo.value_or("")); });
            return done("not a key combination Kestrilo can press");
        }
        case ActionType::mouse: {
            // The wheel toggle is stored in the button field, so it is tested before the name is
            // looked up among the real buttons.
            if (action.button && text::equalsIgnoringCase(*action.button, AppSettings::smartShiftAction)) {
                ToggleWheelMode hook;
                {
                    // The hook is copied out and called without the lock, so it may take its time
                    // or set a new hook without blocking.
                    std::lock_guard lock(hookLock_);
                    hook = toggleWheelMode_;
                }
                if (hook) hook(source);
                return done();
            }
            // A missing or unknown button name posts nothing and still ends as done.
            sendMouseButton(action.button);
            return done();
        }
        case ActionType::run: {
            const std::string_view path =
                action.path ? text::trimmed(*action.path, text::Whitespace::Blanks) : std::string_view();
            if (path.empty()) return done("nothing to open");
            return open(std::string(path), action.args, finished);
        }
    }
}

const platform::EventSource* ActionRunner::eventSource() {
    // When no source can be made, source_ stays empty: the event is built with a null source and
    // the next one tries again.
    if (!source_) source_ = input_.createEventSource(platform::EventSource::State::privateState);
    return source_ ? &*source_ : nullptr;
}

void ActionRunner::post(platform::InputEvent event) {
    SyntheticInput::mark(event);
    input_.post(EventTap::Location::hid, std::move(event));
}

void ActionRunner::send(const KeyCombo& combo) {
    // Media keys go first because they are posted as system-defined events instead of by key code.
    if (auto media = combo.key.mediaKey()) {
        sendMediaKey(*media, combo.modifiers);
        return;
    }
    const auto code = combo.key.keyCode();
    if (!code) return;
    // The modifiers travel as flags on both events; no separate presses of the modifier keys are
    // posted.
    const EventFlags flags = combo.eventFlags();
    for (auto direction : {platform::InputEvents::KeyDirection::down, platform::InputEvents::KeyDirection::up}) {
        auto event = input_.createKeyboardEvent(eventSource(), *code, direction);
        if (!event) continue;
        event->flags = flags;
        post(std::move(*event));
    }
}

void ActionRunner::sendMediaKey(MediaKey key, EventFlags modifiers) {
    using platform::AuxiliaryKeyEvent::State;
    for (State state : {State::down, State::up}) {
        platform::InputEvents::SystemDefinedSpec spec;
        spec.location = {0, 0};
        // The state goes in twice, here among the flags and again packed with the key in data1;
        // both must agree for each event.
        spec.modifierFlags = modifiers | static_cast<std::uint64_t>(state);
        spec.timestamp = 0;
        spec.windowNumber = 0;
        spec.subtype = platform::AuxiliaryKeyEvent::subtype;
        spec.data1 = platform::AuxiliaryKeyEvent::data1(rawValue(key), state);
        spec.data2 = -1;
        auto event = input_.createSystemDefinedEvent(spec);
        if (!event) continue;
        post(std::move(*event));
    }
}

void ActionRunner::sendMouseButton(const std::optional<std::string>& name) {
    if (!name) return;
    const std::string lowered = text::lowercased(*name);
    const MouseButton* button = nullptr;
    for (const auto& b : kMouseButtons) {
        if (b.name == lowered) button = &b;
    }
    if (!button) return;
    platform::Point at;
    // A fresh event is made only to read its location, once, so that down and up land on the same
    // point. If none can be made, the default Point is used.
    if (auto probe = input_.createEvent(nullptr)) at = probe->location;
    for (InputEventType type : {button->down, button->up}) {
        auto event = input_.createMouseEvent(eventSource(), type, at, button->number);
        if (!event) continue;
        event->setField(EventField::mouseEventButtonNumber, button->number);
        post(std::move(*event));
    }
}

// The order of the tests decides: address, missing or existing path, application, executable, then
// anything else. The arguments reach only applications and executables.
void ActionRunner::open(const std::string& target, const std::optional<std::string>& arguments, Finished finished) {
    // Each way out says once what became of it: logged when it failed.
    const auto failed = [&finished](const std::string& what, std::string reason) {
        Diag::log([&] { return fmt::format("action: {} FAILED {}", what, reason); });
        if (finished) finished(std::move(reason));
    };
    const auto done = [&finished] {
        if (finished) finished(std::nullopt);
    };
    std::vector<std::string> args = Arguments::split(arguments);
    if (isAddress(target)) {
        if (!workspace_.openURL(target)) return failed(target, std::string(notHanded));
        return done();
    }
    std::error_code ignored;
    fs::path location = withoutTrailingSlashes(Locations::expandingTilde(target).string());
    // The error is not looked at: on failure this gives an empty path, which fails the stat below
    // and is reported as missing.
    location = fs::absolute(location, ignored);
    const std::string path = location.string();

    struct stat info {};
    // stat follows links, so a link to a folder counts as a folder and a dangling link as missing.
    const bool exists = ::stat(path.c_str(), &info) == 0;
    // errno is kept at once, because the calls before the failure is reported could change it.
    const int missing = exists ? 0 : errno;
    const bool isFolder = exists && S_ISDIR(info.st_mode);
    std::string extension = location.extension().string();
    if (!extension.empty()) extension.erase(0, 1);

    // An application: a bundle, or on a Linux desktop a desktop entry.
    const std::string kind = text::lowercased(extension);
    // This comes before the executable test, or a ".desktop" file with its execute bit set would
    // be started as a program. Case does not matter: "Foo.APP" gives "app".
    if (exists && (kind == "app" || (kind == "desktop" && !isFolder))) {
        // finished is moved into the callback, which may run after open has returned. The failed
        // and done helpers refer to the moved-from object, so this branch must not use them.
        workspace_.openApplication(path, platform::Workspace::OpenConfiguration{std::move(args), true},
                                   [path, finished = std::move(finished)](std::optional<platform::Error> error) {
                                       if (error) {
                                           Diag::log([&] { return fmt::format("action: {} FAILED {}", path, error->message); });
                                       }
                                       if (finished) finished(error ? std::optional(error->message) : std::nullopt);
                                   });
        return;
    }
    // Folders are excluded because on them X_OK means permission to search, not to run.
    if (exists && !isFolder && ::access(path.c_str(), X_OK) == 0) {
        // As a program started from a menu: in a session of its own, so that
        // it outlives this process and nothing of ours (the terminal, our
        // output, the signals we ignore) reaches it.
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        // The path is already absolute, so no search for the program is wanted; its parent folder
        // becomes the working directory.
        auto started = platform::spawnDetached(argv, platform::Process::SearchPath::no, location.parent_path().string());
        if (!started) return failed(path, started.error().message);
        (void)platform::Process::reap(*started);
        return done();
    }
    // Nothing would open it: said here once, in place of the opener's
    // complaint on a terminal nobody reads.
    if (!exists) return failed(path, std::strerror(missing));
    // Folders and files without execute permission end up here.
    if (!workspace_.openFile(path)) return failed(path, std::string(notHanded));
    done();
}

}  // namespace kestrilo
