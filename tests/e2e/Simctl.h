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

}  // namespace kestrilo::testing
