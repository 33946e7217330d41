#include "core/store/Diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/store/FileSystem.h"
#include "core/store/SettingsStore.h"
#include "core/store/TimeText.h"

namespace kestrilo::Diag {
namespace {

constexpr std::string_view kFileName = "diag.log";
constexpr std::string_view kSwitch = "KESTRILO_DIAG";

// Never destroyed, so that a thread still logging while the process exits
// finds it in place.
std::mutex& gate() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Set while this thread composes a line under the gate.
thread_local bool composing = false;

void append(const std::filesystem::path& file, std::string_view line) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    // One write for the whole line keeps it whole next to another process's
    // appends; a short write (a full disk) finishes what it can.
    while (!line.empty()) {
        ssize_t written = ::write(fd, line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
}

}  // namespace

bool enabled() {
    static const bool on = [] {
        const char* value = std::getenv(kSwitch.data());
        return value != nullptr && std::string_view(value) == "1";
    }();
    return on;
}

namespace detail {

void writeLine(Compose compose, void* message) noexcept {
    if (composing) return;
    try {
        std::lock_guard lock(gate());
        std::filesystem::path folder = SettingsStore::dataDirectory();
        std::string line =
            TimeText::format(std::chrono::system_clock::now(), "HH:mm:ss.SSS", TimeText::Zone::local)
                .value_or("00:00:00.000");
        line += "  ";
        composing = true;
        try {
            line += compose(message);
        } catch (...) {
            composing = false;
            return;
        }
        composing = false;
        line += '\n';
        (void)FileSystem::createDirectories(folder);
        append(folder / kFileName, line);
    } catch (...) {
        // Out of memory or a failing lock: the line is lost, the caller goes on.
    }
}

}  // namespace detail
}  // namespace kestrilo::Diag
