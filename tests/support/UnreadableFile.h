#pragma once
// Files that are there but whose bytes cannot be had, for the stores that
// must never write over such a file: one whose mode forbids reading (its open
// fails with EACCES), and one whose read fails with EIO (a link to
// /proc/self/mem, whose first page no process maps).
//
// Root reads any file whatever its mode: while a NoFileModeOverride lives, the
// calling thread has put that power down. Capabilities belong to a thread, so
// the test's other threads keep theirs.

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace kestrilo::testing {

class NoFileModeOverride {
public:
    NoFileModeOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            reduced[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~NoFileModeOverride() {
        if (changed_) (void)::syscall(SYS_capset, &header_, saved_);
    }
    NoFileModeOverride(const NoFileModeOverride&) = delete;
    NoFileModeOverride& operator=(const NoFileModeOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

// One way of making a file unreadable: `make` turns the file at a path
// (written with some content first) into one that is there and cannot be read.
struct UnreadableKind {
    const char* name;
    std::function<void(const std::filesystem::path& file)> make;
    const char* reason;  // how the system says it
};
inline void PrintTo(const UnreadableKind& kind, std::ostream* out) { *out << kind.name; }

inline const UnreadableKind modeZero{
    "modeZero", [](const std::filesystem::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0), 0); },
    "Permission denied"};
inline const UnreadableKind readFails{"readFails",
                                      [](const std::filesystem::path& file) {
                                          std::filesystem::remove(file);
                                          std::filesystem::create_symlink("/proc/self/mem", file);
                                      },
                                      "Input/output error"};

}  // namespace kestrilo::testing
