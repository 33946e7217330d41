/*
 * Answers a request to open an application with an immediate error, passed to the completion if
 * there is one.
 */
#include "platform/posix/XdgWorkspace.h"

namespace kestrilo::platform {

void XdgWorkspace::openApplication(const std::string& path, OpenConfiguration, OpenCompletion completion) {
    if (completion) completion(Error::withMessage("cannot open the application " + path + ": no window manager to ask"));
}

}  // namespace kestrilo::platform
