/*
 * Reads and writes one mouse scroll speed in two places, the event system's properties and the
 * preference store, through whatever system install() put in place. Each read() or write() first
 * takes a session, a copy of the shared pointers made under one mutex, and then works without that
 * lock. write() ends with the same lookup that read() uses, so its answer is what the system holds
 * and not what was asked for.
 */
#include "app/mouse/ScrollSetting.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/hidpp/ScrollSpeed.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"

namespace kestrilo::ScrollSetting {
namespace {

struct State {
    std::mutex mutex;
    std::optional<System> system;
    // Kept apart from `client` because null is a valid result: it is remembered, and createClient
    // is not asked again until the next install().
    bool clientMade = false;
    std::shared_ptr<platform::HidEventSystemClient> client;
};

State& state() {
    static State shared;
    return shared;
}

// What read() and write() work with this time: the installed system and its
// client, made on the first call that needs it.
struct Session {
    std::shared_ptr<platform::HidEventSystemClient> client;
    std::shared_ptr<platform::PreferenceStore> preferences;
};

// createClient runs with the mutex held, so that two first callers share one client. It must not
// call read(), write() or install() itself: the mutex is not recursive.
Session session() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.system) s.system = System{};
    if (!s.clientMade) {
        s.clientMade = true;
        if (s.system->createClient) s.client = s.system->createClient();
    }
    return Session{s.client, s.system->preferences};
}

// The integer a number property stands for: a floating-point value is cut
// toward zero, as a numeric property's integer value is.
std::optional<std::int64_t> integerValue(const std::optional<platform::PropertyValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&*value)) return *integer;
    if (const auto* real = std::get_if<double>(&*value)) {
        // Out-of-range or NaN values have no integer form; pass them over.
        if (!std::isfinite(*real) || std::fabs(*real) >= 9.2e18) return std::nullopt;
        // For example, 20480.9 becomes 20480, which stands for 20480 / 65536 = 0.3125.
        return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

std::optional<double> doubleValue(const std::optional<platform::PropertyValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*integer);
    if (const auto* real = std::get_if<double>(&*value)) return *real;
    return std::nullopt;
}

double read(const Session& session) {
    if (session.client) {
        for (auto key : ScrollSpeed::hidKeys) {
            // A property that is absent or no number is passed over, so it does not hide a number
            // under a later key.
            if (auto fixed = integerValue(session.client->property(key))) return ScrollSpeed::value(*fixed);
        }
    }
    if (session.preferences) {
        if (auto speed = doubleValue(session.preferences->value(ScrollSpeed::defaultsKey))) return *speed;
    }
    return ScrollSpeed::systemDefault;
}

// The shortest text that reads back as the same number; a whole number keeps
// one fractional digit ("1.0").
std::string numberText(double value) {
    std::string text = fmt::format("{}", value);
    // fmt writes 1.0 as "1", which becomes "1.0" here; 0.3125 and 1e+20 already hold one of these
    // characters, and so do inf and nan.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

void install(System system) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.system = std::move(system);
    s.clientMade = false;
    s.client.reset();
}

double read() { return read(session()); }

double write(double speed) {
    auto current = session();
    double x = ScrollSpeed::clamp(speed);

    if (current.preferences) {
        (void)current.preferences->setValue(ScrollSpeed::defaultsKey, platform::PropertyValue(x));
        (void)current.preferences->synchronize();
    }

    if (current.client) {
        const platform::PropertyValue fixed(ScrollSpeed::fixed(x));
        for (auto key : ScrollSpeed::hidKeys) {
            // Only a refused key goes to the services one by one; the count stays 0 when there is
            // no list or no service has the key.
            if (current.client->setProperty(key, fixed)) continue;
            int count = 0;
            if (auto services = current.client->services()) {
                for (const auto& service : *services) {
                    if (!service || !service->property(key)) continue;
                    if (service->setProperty(key, fixed)) ++count;
                }
            }
            Diag::log([&] { return fmt::format("scroll: event system refused {}; set on {} services", key, count); });
        }
    }

    // Reads through the session just written to, so an install() in between cannot make the answer
    // come from another system.
    double readBack = read(current);
    Diag::log([&] { return fmt::format("scroll: set {}, reads back {}", numberText(x), numberText(readBack)); });
    return readBack;
}

bool writePreferencesFile(const std::filesystem::path& file, std::string_view bytes) {
    FileSystem::removeLeftoverTemporariesOf(file);
    const auto written = FileSystem::writeAtomically(file, bytes);
    if (!written) Diag::log([&] { return "preferences: " + written.error().message; });
    return written.has_value();
}

void reportPreferences(const std::string& line) {
    Diag::log([&] { return line; });
}

}  // namespace kestrilo::ScrollSetting
