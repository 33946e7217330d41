#pragma once
// Cairo and fontconfig are entered by one thread at a time. What they keep
// for the whole process (Cairo's pools of its own blocks and its font
// faces, fontconfig's configuration and caches) is shared by every surface
// and every context, whichever thread made them, and the program draws on
// more than one: the status item's logo on the main thread, the desktop
// entry's icons on a global queue, the low-battery card where its alert or
// its preview is made. Every use of either library holds a CairoLock from
// before its first object is made until after its last is destroyed
// (surfaces, contexts, PNG encoding and decoding, text, releasing the
// caches).
//
// Not reentrant: code that holds one calls nothing that takes another.

#include <mutex>

namespace kestrilo {

class CairoLock {
public:
    // Waits while another thread draws.
    CairoLock();
    CairoLock(const CairoLock&) = delete;
    CairoLock& operator=(const CairoLock&) = delete;

private:
    std::lock_guard<std::mutex> held_;
};

}  // namespace kestrilo
