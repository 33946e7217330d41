#pragma once
// The operating system's scroll speed for mice, read live every time and
// written straight into the system: the HID event system's properties
// "HIDMouseScrollAcceleration" and "HIDScrollAcceleration" (16.16 fixed
// point), and "com.apple.scrollwheel.scaling" in the global preferences
// domain. The rules of the value are ScrollSpeed's.
//
// The event-system client is made the first time read() or write() needs it,
// once per installed system (also when two threads come first at once), and
// kept. Callers are on the main thread; nothing else is locked.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/HidEventSystemClient.h"
#include "platform/PreferenceStore.h"

namespace kestrilo::ScrollSetting {

// Where the speed lives. `createClient` may answer null (no client can be
// made): the event-system steps are then skipped.
struct System {
    std::function<std::shared_ptr<platform::HidEventSystemClient>()> createClient;
    std::shared_ptr<platform::PreferenceStore> preferences;
};

// Installs the system read() and write() talk to, dropping the client made
// for the one before. The program's is chosen where its desktop is (main.cpp,
// through AppDelegate::Environment); until one is installed there is none:
// read() answers the default and write() keeps nothing.
void install(System system);

// The current speed: the first event-system property present as a number
// (divided by 65536), else the preference when it is a number, else 0.3125.
// Not clamped. Never fails.
[[nodiscard]] double read();

// Clamps `speed`, stores it in the preference and in the event system (a
// refused key is set on each service that has it, and logged), logs what it
// set and what reads back, and answers what read() gives afterwards.
double write(double speed);

// The writer and the report that a preferences file of the simulated
// desktop is handed (main.cpp's and the page host's): written as every file
// of the program is (FileSystem::writeAtomically, after removing what a
// killed writer left of it), its failures and refusals to the log.
bool writePreferencesFile(const std::filesystem::path& file, std::string_view bytes);
void reportPreferences(const std::string& line);

}  // namespace kestrilo::ScrollSetting
