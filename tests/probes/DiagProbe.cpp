// A child process for the tests of the diagnostic log's switch, which is fixed
// once per process. Its data folder and switch come from its environment.
//
//   kestrilo_diag_probe switch        logs one line, flips KESTRILO_DIAG, logs
//                                     another; prints "enabled=<0|1> composed=<n>"
//   kestrilo_diag_probe lines N TAG   logs N lines "probe: TAG <i>"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/store/Diag.h"

using kestrilo::Diag::log;

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "switch") {
        int composed = 0;
        log([&] {
            ++composed;
            return std::string("probe: first");
        });
        const char* before = std::getenv("KESTRILO_DIAG");
        ::setenv("KESTRILO_DIAG", before && std::string_view(before) == "1" ? "0" : "1", 1);
        log([&] {
            ++composed;
            return std::string("probe: second");
        });
        std::printf("enabled=%d composed=%d\n", kestrilo::Diag::enabled() ? 1 : 0, composed);
        return 0;
    }
    if (mode == "lines" && argc == 4) {
        long count = std::strtol(argv[2], nullptr, 10);
        std::string tag = argv[3];
        for (long i = 0; i < count; ++i) log([&] { return "probe: " + tag + " " + std::to_string(i); });
        return 0;
    }
    std::fprintf(stderr, "usage: kestrilo_diag_probe switch | lines N TAG\n");
    return 2;
}
