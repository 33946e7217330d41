#include "app/shell/CairoLock.h"

namespace kestrilo {

namespace {

// One for the whole process, made on first use: a global queue may draw
// before main's own statics are made, and after they are gone.
std::mutex& drawing() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace

CairoLock::CairoLock() : held_(drawing()) {}

}  // namespace kestrilo
