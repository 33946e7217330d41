#pragma once
// One variable of another process's environment as it was started, from
// /proc: nothing when the process is gone or has no such variable.

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace kestrilo::testing {

inline std::optional<std::string> environmentOf(pid_t pid, const std::string& name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string entry; std::getline(file, entry, '\0');)
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return std::nullopt;
}

}  // namespace kestrilo::testing
