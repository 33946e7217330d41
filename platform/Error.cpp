/*
 * Turns an errno into an Error: EACCES with "open" keeps its number as code and reads "open:
 * Permission denied".
 */
#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace kestrilo::platform {

Error Error::fromErrno(std::string_view what) { return fromErrno(what, errno); }

Error Error::fromErrno(std::string_view what, int errnoValue) {
    std::string text(what);
    text += ": ";
    text += std::strerror(errnoValue);
    return Error{errnoValue, std::move(text)};
}

}  // namespace kestrilo::platform
