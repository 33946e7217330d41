// Unpacking a release as the update does it, in this process: a 40 MB archive
// made by zip the way the release signer makes it (an executable that does
// not compress, resources that do, a framework with its links), unpacked
// entry by entry with every byte counted, then the tree checked. The time is
// per unpacking; the peak memory is that of a child process that does one
// unpacking, beside that of a child that does nothing ("baseline"), since a
// child shares the pages of the benchmark process it was forked from.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/update/StagedApp.h"
#include "core/update/ZipUnpacker.h"

namespace {

namespace fs = std::filesystem;
using kestrilo::ZipUnpacker;

fs::path scratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrilo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// The release archive of about 40 MB in `folder`; gives its path.
fs::path makeRelease(const fs::path& folder) {
    const fs::path app = folder / "tree" / "Kestrilo.app";
    std::mt19937_64 random(42);
    std::string executable(38u << 20, '\0');
    for (std::size_t i = 0; i + 8 <= executable.size(); i += 8) {
        const auto word = random();
        std::memcpy(executable.data() + i, &word, 8);
    }
    write(app / "Contents/MacOS/Kestrilo", executable);
    fs::permissions(app / "Contents/MacOS/Kestrilo", fs::perms(0755));
    write(app / "Contents/Info.plist",
          "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>9.9.9</string></dict></plist>\n");
    std::string text;
    while (text.size() < (64u << 10)) text += "The settings page's text, icons and scripts compress well. ";
    for (int i = 0; i < 200; ++i) write(app / "Contents/Resources" / ("page-" + std::to_string(i) + ".js"), text);
    const fs::path framework = app / "Contents/Frameworks/Probe.framework";
    write(framework / "Versions/A/Probe", std::string(1u << 20, 'p'));
    fs::create_directory_symlink("A", framework / "Versions/Current");
    fs::create_symlink("Versions/Current/Probe", framework / "Probe");

    const fs::path archive = folder / "Kestrilo-9.9.9-mac.zip";
    const std::string command = "cd '" + (folder / "tree").string() + "' && /usr/bin/zip -q -r -y -X '" +
                                archive.string() + "' Kestrilo.app";
    if (std::system(command.c_str()) != 0) std::abort();
    fs::remove_all(folder / "tree");
    return archive;
}

bool unpackOnce(const fs::path& archive, const fs::path& staging) {
    fs::create_directory(staging);
    const auto unpacked = ZipUnpacker::unpack(archive, staging, {});
    return unpacked && !kestrilo::StagedApp::treeProblem(staging, staging / "Kestrilo.app");
}

// The peak resident size in KiB of a child that runs `work`.
template <class Work>
long childPeak(Work work) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

void UnpackRelease(benchmark::State& state) {
    const fs::path folder = scratchFolder();
    const fs::path archive = makeRelease(folder);
    const fs::path staging = folder / "staging";
    for (auto _ : state) {
        if (!unpackOnce(archive, staging)) state.SkipWithError("the release did not unpack");
        state.PauseTiming();
        fs::remove_all(staging);
        state.ResumeTiming();
    }
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
    state.counters["peak_KiB"] = static_cast<double>(childPeak([&] { return unpackOnce(archive, staging); }));
    state.counters["baseline_KiB"] = static_cast<double>(childPeak([] { return true; }));
    fs::remove_all(folder);
}
BENCHMARK(UnpackRelease)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
