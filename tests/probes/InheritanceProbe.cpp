// A program that reports what the process that started it handed on, as it
// stands once main runs: by then the dynamic loader has closed the libraries
// it opened, so what is listed is what the program itself gets.
//
//   kestrilo_inheritance_probe REPORT
//
// writes to REPORT, one item a line:
//
//   session <its session id> <its process id>
//   fds 0=<target> 1=<target> ...     every open descriptor and what it leads to
//   SigBlk:<as /proc shows it>
//   SigIgn:<as /proc shows it>
//
// and exits 0; 1 when something could not be read or written.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every descriptor but the one that lists them, with its target.
bool listDescriptors(std::string& line) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return false;
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(folder)) fds.push_back(fd);
    }
    ::closedir(folder);
    std::sort(fds.begin(), fds.end());
    line = "fds";
    for (const int fd : fds) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
        if (size < 0) return false;
        line += " " + std::to_string(fd) + "=" + std::string(target, static_cast<std::size_t>(size));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    // Listed before anything of this program is opened.
    std::string fds;
    if (!listDescriptors(fds)) return 1;

    std::ostringstream report;
    report << "session " << ::getsid(0) << " " << ::getpid() << "\n" << fds << "\n";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) report << line << "\n";

    std::ofstream out(argv[1]);
    out << report.str();
    out.close();
    return out ? 0 : 1;
}
