#pragma once
// A fresh, empty folder of the test's own under $TMPDIR (or /tmp), removed
// with everything in it when the object goes away.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace kestrilo::testing {

class TemporaryFolder {
public:
    TemporaryFolder() : TemporaryFolder(defaultBase()) {}
    // A folder under `base` instead, for a test that needs a file system of
    // its kind (memory, where flushing costs nothing).
    explicit TemporaryFolder(const std::filesystem::path& base) {
        std::string pattern = (base / "kestrilo-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    static std::filesystem::path defaultBase() {
        const char* base = std::getenv("TMPDIR");
        return base && *base ? base : "/tmp";
    }
    std::filesystem::path path_;
};

// Where a folder in memory can be made, if the machine has one: a test of what
// a killed process leaves needs no disk flushes, which only slow its rounds.
inline std::filesystem::path memoryFolderBase() {
    std::error_code code;
    if (std::filesystem::is_directory("/dev/shm", code) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// Writes `content` into the file at `path`, creating missing parent folders.
inline void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The whole content of a regular file, or nothing when there is none.
inline std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kestrilo::testing
