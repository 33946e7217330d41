#pragma once
// A property of a fuzz target. A failed check prints where and what, then
// aborts: libFuzzer reports that as a crash and saves the input, and the
// replay test fails on it.

#include <cstdio>
#include <cstdlib>

#define KESTRILO_FUZZ_CHECK(condition)                                                          \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)
