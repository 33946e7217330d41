// A stand-in app for the tests of the update swap and the reopen script of
// the move to Applications, a real executable so that the script can tell
// which program its process runs. Copied into a bundle as
// Contents/MacOS/Kestrilo, it reads the bundle's Contents/Resources/swap-probe,
// four lines:
//
//   name, the file of start lines, the file of process ids, "stay" or "die"
//
// appends its process id to the one and its name and arguments ("new
// --background") to the other, then stays until it is killed or, with "die",
// exits at once as a broken release would.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return 2;
    std::ifstream config(executable.parent_path().parent_path() / "Resources" / "swap-probe");
    std::string name, starts, pids, behaviour;
    if (!std::getline(config, name) || !std::getline(config, starts) || !std::getline(config, pids) ||
        !std::getline(config, behaviour))
        return 2;
    std::ofstream(pids, std::ios::app) << ::getpid() << "\n";
    std::string line = name + " ";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    std::ofstream(starts, std::ios::app) << line << "\n";
    if (behaviour == "die") return 1;
    for (;;) ::pause();
}
