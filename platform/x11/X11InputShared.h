#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "platform/Point.h"

namespace kestrilo::platform {

// What the X11 input's poster and its event taps share (each has its own X
// connection). Lock order: a tap's or the poster's own lock before this one.
struct X11InputShared {
    std::mutex mutex;
    // The cursor is held where the hold began: the taps warp it back on
    // every motion while this is set.
    bool detached = false;
    Point frozenAt;
    // Taps whose passive grab of the back and forward buttons is in place.
    int grabs = 0;
    // Presses of the back and forward buttons (X buttons 8 and 9) that this
    // program posted and no tap has seen yet, with their source's user data:
    // the tap that sees such a press through XTest hands it on marked as ours.
    std::map<unsigned, std::deque<std::int64_t>> ownPresses;
};

}  // namespace kestrilo::platform
