/*
 * Tracks the running instances of applications in locked JSON files that the processes share, and
 * lets one instance bring forward, signal or watch another. registerAndList writes this process's
 * entry and keeps its descriptor open, so the kernel's release of the flock on exit is what marks
 * the entry as stale. Lookups go through liveEntries, which probes each lock, drops ended entries
 * and sorts the rest by registration time; its callers create a LaunchLock first. Signalling
 * compares the recorded start time with the current one before anything is sent.
 */
#include "platform/posix/RunningApplicationRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/JsonText.h"
#include "platform/posix/ProcessHandle.h"

namespace kestrilo::platform {

namespace {

using Json = nlohmann::json;

constexpr std::size_t maxEntrySize = 64 * 1024;

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// after boot. Nothing when the process is gone.
std::optional<std::uint64_t> processStartTime(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it do not.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The first field after the parenthesis is number 3, the state, so the count starts there: in
    // "1234 (my app) S 1 ..." S is field 3 and 1 is field 4.
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            try {
                return std::stoull(field);
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// The steady clock of a Linux system has one starting point for its processes, so times written by
// different instances can be compared.
std::int64_t monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Holds the launch lock for its life.
class LaunchLock {
public:
    // The flock belongs to this open of the file, not to the process. Code that holds one
    // LaunchLock must not call list or entryOf, whose own lock would wait for it for ever.
    explicit LaunchLock(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~LaunchLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    LaunchLock(const LaunchLock&) = delete;
    LaunchLock& operator=(const LaunchLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

std::optional<std::string> readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maxEntrySize) return std::nullopt;
    }
}

}  // namespace

// Makes only the last folder level, so the runtime folder must exist already; an "apps" folder
// from an earlier run is kept.
RunningApplicationRegistry::RunningApplicationRegistry(std::filesystem::path runtimeFolder,
                                                       std::shared_ptr<DistributedNotificationCenter> notifications,
                                                       Report report)
    : folder_(std::move(runtimeFolder)), notifications_(std::move(notifications)), report_(std::move(report)) {
    ::mkdir((folder_ / "apps").c_str(), 0700);
}

RunningApplicationRegistry::~RunningApplicationRegistry() {
    if (ownEntry_ >= 0) {
        std::error_code ignored;
        // The name goes before the lock: if closed first, the entry would for a moment look like
        // that of an ended process, and another instance's scan would report it.
        std::filesystem::remove(ownPath_, ignored);
        ::close(ownEntry_);
    }
}

std::string RunningApplicationRegistry::activationName(std::int32_t pid) {
    return "com.mavendel.kestrilo.desktop.activate." + std::to_string(pid);
}

// Needs the launch lock: registerAndList creates its file a moment before it locks it, and a scan
// in between would take the new entry for a stale one and delete it.
std::vector<RunningApplicationRegistry::Entry> RunningApplicationRegistry::liveEntries() {
    std::vector<Entry> entries;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(folder_ / "apps", error)) {
        if (file.path().extension() != ".json") continue;
        const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat info {};
        const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        // Our own entry is locked through another open file: it counts as live too.
        const bool locked = regular && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        // A lock that could be taken means its holder is gone; something that is not a regular
        // file is dropped the same way. The close also gives back the shared lock of the probe.
        if (!locked) {
            ::close(fd);
            if (report_) report_("registry: dropped the entry " + file.path().filename().string() + " of an ended process");
            std::filesystem::remove(file.path(), error);
            continue;
        }
        auto text = readAll(fd);
        ::close(fd);
        Entry entry;
        // Malformed JSON, a missing required key or a pid that is not a number ends in the catch.
        // The file stays, since its lock shows a living owner.
        try {
            auto json = Json::parse(text.value_or(""));
            entry.application.pid = json.at("pid").get<std::int32_t>();
            if (json.at("bundleIdentifier").is_string())
                entry.application.bundleIdentifier = json.at("bundleIdentifier").get<std::string>();
            if (json.at("executable").is_string()) entry.application.executablePath = json.at("executable").get<std::string>();
            if (json.contains("name") && json.at("name").is_string())
                entry.application.localizedName = json.at("name").get<std::string>();
            entry.startTime = json.at("startTime").get<std::uint64_t>();
            entry.registeredAt = json.at("registeredAt").get<std::int64_t>();
        } catch (...) {
            if (report_) report_("registry: REFUSED the unreadable entry " + file.path().filename().string());
            continue;
        }
        entries.push_back(std::move(entry));
    }
    std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
        return std::tie(a.registeredAt, a.application.pid) < std::tie(b.registeredAt, b.application.pid);
    });
    return entries;
}

std::vector<RunningApplication> RunningApplicationRegistry::list(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> found;
    LaunchLock lock(folder_ / "launch.lock");
    for (auto& entry : liveEntries())
        if (entry.application.bundleIdentifier == bundleIdentifier) found.push_back(std::move(entry.application));
    return found;
}

// The entry is written once, so a repeated call only lists. The mutex guards ownEntry_ and
// ownPath_ between threads; the launch lock spans scan and write, so the later of two starting
// instances finds the earlier one.
std::vector<RunningApplication> RunningApplicationRegistry::registerAndList(const std::string& bundleIdentifier) {
    std::lock_guard guard(mutex_);
    LaunchLock lock(folder_ / "launch.lock");
    std::vector<RunningApplication> found;
    for (auto& entry : liveEntries())
        if (entry.application.bundleIdentifier == bundleIdentifier) found.push_back(std::move(entry.application));
    if (ownEntry_ >= 0 || !lock.held()) return found;

    const auto pid = static_cast<std::int32_t>(::getpid());
    const auto start = processStartTime(pid).value_or(0);
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    Json json = {{"pid", pid},
                 {"bundleIdentifier", bundleIdentifier},
                 {"executable", error ? Json(nullptr) : Json(executable.string())},
                 {"name", error ? Json(nullptr) : Json(executable.filename().string())},
                 {"startTime", start},
                 {"registeredAt", monotonicNanos()}};
    const auto path = folder_ / "apps" / (std::to_string(pid) + "-" + std::to_string(start) + ".json");
    std::filesystem::remove(path, error);  // a stale one of an earlier process with our number
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the entry looking alive after this process ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // If this or one of the next two steps fails, the caller gets the list without this process;
    // ownEntry_ stays -1, so a later call tries again.
    if (fd < 0) return found;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return found;
    }
    const auto text = JsonText::of(json);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        std::filesystem::remove(path, error);
        return found;
    }
    ownEntry_ = fd;
    ownPath_ = path;
    RunningApplication self;
    self.pid = pid;
    self.bundleIdentifier = bundleIdentifier;
    if (!error) {
        self.executablePath = executable.string();
        self.localizedName = executable.filename().string();
    }
    found.push_back(std::move(self));
    return found;
}

// True means that the notification was posted, not that the instance received it.
bool RunningApplicationRegistry::activate(std::int32_t pid) {
    if (!notifications_) return false;
    notifications_->post(activationName(pid));
    return true;
}

std::optional<RunningApplicationRegistry::Entry> RunningApplicationRegistry::entryOf(std::int32_t pid) {
    LaunchLock lock(folder_ / "launch.lock");
    for (auto& entry : liveEntries())
        if (entry.application.pid == pid) return entry;
    return std::nullopt;
}

bool RunningApplicationRegistry::signal(std::int32_t pid, Ending ending) {
    auto entry = entryOf(pid);
    if (!entry) return false;
    // The handle is opened before the start time is read. If the times still match, the registered
    // process has held the number throughout, so the handle is its own. With 98765 in the entry
    // and 120000 now, nothing is sent; an unreadable stat also counts as different.
    auto handle = ProcessHandle::open(pid);
    // The number may have been taken by another process since the entry was written.
    if (!handle || processStartTime(pid) != entry->startTime) return false;
    return ending == Ending::forced ? handle->forceTerminate() : handle->terminate();
}

bool RunningApplicationRegistry::terminate(std::int32_t pid) { return signal(pid, Ending::asked); }
bool RunningApplicationRegistry::forceTerminate(std::int32_t pid) { return signal(pid, Ending::forced); }

bool RunningApplicationRegistry::hasTerminated(std::int32_t pid) {
    auto handle = ProcessHandle::open(pid);
    if (!handle) return true;
    auto entry = entryOf(pid);
    // A different start time means that the number has passed to another process, so the instance
    // asked about has ended. Without an entry the handle alone decides.
    if (entry && processStartTime(pid) != entry->startTime) return true;
    return handle->hasTerminated();
}

}  // namespace kestrilo::platform
