#pragma once
// Cairo's text goes through fontconfig, which keeps its configuration and
// font caches for the whole process. They are released once, where drawing
// has ended for good (the end of the program, the end of a test run), so
// that a leak check sees only what is left of ours.

namespace kestrilo {

// Drops Cairo's static font data and then fontconfig's caches. Nothing may
// draw text afterwards; calling it when nothing was drawn is harmless.
void releaseFontCaches();

}  // namespace kestrilo
