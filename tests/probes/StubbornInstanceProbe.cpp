// Another instance of the program as the registry of running applications
// sees it, one that does not answer a quit request: it registers under the
// program's bundle identifier in the runtime folder of its environment,
// ignores SIGTERM and waits until it is killed. It prints "registered" once
// its entry is in place.

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/RunningApplicationRegistry.h"
#include "platform/posix/RuntimeFolder.h"

int main() {
    ::signal(SIGTERM, SIG_IGN);
    auto runtime = kestrilo::platform::RuntimeFolder::prepare();
    if (!runtime) return 2;
    kestrilo::platform::RunningApplicationRegistry registry(*runtime, nullptr);
    (void)registry.registerAndList("com.mavendel.kestrilo");
    std::printf("registered\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
