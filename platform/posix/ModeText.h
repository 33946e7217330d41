#pragma once
// A file's permission bits as the refusals name them ("0755").

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace kestrilo::platform {

inline std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace kestrilo::platform
