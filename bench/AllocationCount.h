#pragma once
// Counts heap allocations per thread of a benchmark program, by replacing the
// global operator new. Include it in exactly one source file of a program.
//
// Threads are told apart by the name the kernel keeps (15 characters); the
// program's own threads and the benchmarks' helpers have a slot each, every
// other thread counts in `others`.

#include <sys/prctl.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrilo::bench {

enum class Counted { hid, input, mouse, feed, control, main, others };
inline constexpr const char* countedNames[] = {"Kestrilo HID", "Kestrilo input", "Kestrilo mouse", "bench feed",
                                               "bench control", "bench main"};
inline constexpr int countedSlots = static_cast<int>(Counted::others) + 1;
inline std::atomic<std::uint64_t> countedAllocations[countedSlots];

inline int countedSlotOfThisThread() {
    // A thread may be named after its first allocations: one not (yet) known
    // by name looks again now and then, and is cheap in between.
    thread_local int slot = -1;
    thread_local unsigned sinceLookup = 0;
    if (slot >= 0 && (slot != static_cast<int>(Counted::others) || ++sinceLookup % 4096 != 0)) return slot;
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    for (int i = 0; i < static_cast<int>(Counted::others); ++i) {
        if (std::strncmp(name, countedNames[i], 15) == 0) return slot = i;
    }
    return slot = static_cast<int>(Counted::others);
}

// Allocations so far on the threads of `which`.
inline std::uint64_t allocations(Counted which) {
    return countedAllocations[static_cast<int>(which)].load(std::memory_order_relaxed);
}
// Allocations so far on every thread.
inline std::uint64_t allAllocations() {
    std::uint64_t total = 0;
    for (const auto& slot : countedAllocations) total += slot.load(std::memory_order_relaxed);
    return total;
}

}  // namespace kestrilo::bench

// GCC sees through the replaced operators into malloc and free and takes the
// pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    kestrilo::bench::countedAllocations[kestrilo::bench::countedSlotOfThisThread()].fetch_add(
        1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
