#pragma once

#include <string>
#include <vector>

namespace kestrilo::platform {

// What the application object asks of the program. Every call runs on the
// main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    // Once, on the first turn of the main loop.
    virtual void applicationDidFinishLaunching() = 0;
    // Once, when the application terminates; the process exits afterwards.
    virtual void applicationWillTerminate() = 0;
    // The user opened the application again while it runs.
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
    // Addresses handed to the application, in the order given, as one batch.
    virtual void applicationOpen(const std::vector<std::string>& urls) = 0;
};

}  // namespace kestrilo::platform
