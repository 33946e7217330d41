#pragma once
// Passing notices of the desktop: a short text with a picture that the
// desktop shows for a while and then puts away by itself, one at a time for
// each owner. Main thread.

#include <chrono>
#include <string>

#include "platform/Image.h"

namespace kestrilo::platform {

struct Notice {
    std::string title;
    std::string body;
    Image picture;
    std::chrono::milliseconds shownFor{0};  // 0: as long as the desktop likes
};

class Notices {
public:
    virtual ~Notices() = default;
    // Shows `notice` in place of the one shown before, when that is still there.
    virtual void show(const Notice& notice) = 0;
    // Takes the notice on screen away; nothing when there is none.
    virtual void withdraw() = 0;
};

}  // namespace kestrilo::platform
