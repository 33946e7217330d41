#pragma once
// The pace of this build, for the few bounds on how soon something answers
// that tests keep ("answered at once", "the loop keeps answering"). Such a
// bound is written for the default build, optimised and unchecked; the
// sanitizer builds are unoptimised and check every memory access of the
// program's own code, which runs several times slower there, while the
// libraries it calls (GLib, Xlib, the X server) keep their pace. A bound
// given through paced() stretches with the build, so that it still tells a
// slow road from a fast one there rather than measuring the build.

#include <chrono>

namespace kestrilo::testing {

// How many times the default build's bound this build allows. Measured on
// the X11 loop's worst wait among two thousand windows: 8-25 ms in the
// default build, 135-165 ms under ThreadSanitizer on the same machine, and
// up to 520 ms there with three other tests running beside it.
// The AddressSanitizer build (unoptimised, every access and allocation
// checked) ran the D-Bus and X11 tests about four times as long.
inline constexpr int buildSlowdown =
#if defined(__SANITIZE_THREAD__)
    10;
#elif defined(__SANITIZE_ADDRESS__)
    4;
#else
    1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> paced(std::chrono::duration<Rep, Period> bound) {
    return bound * buildSlowdown;
}

}  // namespace kestrilo::testing
