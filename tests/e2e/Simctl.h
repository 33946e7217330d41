#pragma once
// kestrilo-simctl run against a running program's control socket, and the
// question most tests ask it first.

#include <string>
#include <vector>

#include "tests/e2e/AppProcess.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {

inline ChildResult simctl(const AppProcess& app, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--socket", (app.dataFolder() / "sim-control.sock").string()});
    return runChild(KESTRILO_SIMCTL, arguments, {});
}

// Once the virtual mouse's gesture button is diverted, the program has
// opened the mice and taken their buttons over.
inline bool gestureButtonDiverted(const AppProcess& app) {
    return AppProcess::until([&] {
        return simctl(app, {"hidMouse", "device=bolt", "index=1"}).output.find(R"("cid":"0x00C3","diverted":true)") !=
               std::string::npos;
    });
}

// One gesture of the virtual mouse's gesture button: pressed, moved 480
// points along y (down when `dy` is positive), released. True when the
// program took every step.
inline bool gestureOfTheVirtualMouse(const AppProcess& app, int dy) {
    bool taken = simctl(app, {"hidPress", "device=bolt", "index=1", "button=gesture"}).exitCode == 0;
    for (int i = 0; i < 8; ++i)
        taken = simctl(app, {"hidMove", "device=bolt", "index=1", "dx=0", "dy=" + std::to_string(dy)}).exitCode == 0 && taken;
    return simctl(app, {"hidRelease", "device=bolt", "index=1", "button=gesture"}).exitCode == 0 && taken;
}

}  // namespace kestrilo::testing
