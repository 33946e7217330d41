#pragma once
// Whether a socket of this process listens on a loopback TCP port: the
// kernel's table of listeners, matched by inode against our descriptors.
// A connection attempt cannot tell that a listener is gone: once the port is
// free another program may listen there, or the attempt may connect to
// itself (its own port drawn as the one it calls).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kestrilo::testing {

inline bool thisProcessListensOn(std::uint16_t port) {
    std::set<std::string> listening;
    for (const char* tableName : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(tableName);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) listening.insert("socket:[" + inode + "]");
        }
    }
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(fd.path(), unreadable);
        if (!unreadable && listening.contains(target.string())) return true;
    }
    return false;
}

}  // namespace kestrilo::testing
