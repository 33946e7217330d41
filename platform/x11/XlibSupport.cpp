#include "platform/x11/XlibSupport.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kestrilo::platform::xlib {

namespace {

thread_local int errorsOnThisThread = 0;

std::mutex lostLock;
std::set<Display*>& lostDisplays() {
    static std::set<Display*> displays;
    return displays;
}

int countError(Display*, XErrorEvent*) {
    ++errorsOnThisThread;
    return 0;
}

int quietIOError(Display*) { return 0; }

// Returning here keeps the process alive: the connection is left dead and
// every call on it returns at once.
void keepRunning(Display* display, void*) {
    std::lock_guard guard(lostLock);
    lostDisplays().insert(display);
}

}  // namespace

bool lost(Display* display) {
    std::lock_guard guard(lostLock);
    return lostDisplays().contains(display);
}

void CloseDisplay::operator()(Display* display) const {
    if (!display) return;
    {
        std::lock_guard guard(lostLock);
        // A lost connection is left as it is: closing it would call the server.
        // Kept on purpose, it is no leak: LeakSanitizer is told so, for it
        // and for all Xlib hung on it (this one display, not Xlib's every
        // allocation, which a suppression by frame would have to name).
        if (lostDisplays().erase(display) > 0) {
#if defined(__SANITIZE_ADDRESS__)
            __lsan_ignore_object(display);
#endif
            return;
        }
    }
    XCloseDisplay(display);
    // The server may go while the display closes (its last XSync): the
    // address, freed now, must not count as lost for the next display there.
    std::lock_guard guard(lostLock);
    lostDisplays().erase(display);
}

DisplayPtr open(const std::string& name) {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        XSetErrorHandler(countError);
        XSetIOErrorHandler(quietIOError);
    });
    Display* display = XOpenDisplay(name.c_str());
    if (display) XSetIOErrorExitHandler(display, keepRunning, nullptr);
    return DisplayPtr(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), before_(errorsOnThisThread) {}

ErrorTrap::~ErrorTrap() = default;

bool ErrorTrap::failed() {
    if (lost(display_)) return true;
    XSync(display_, False);
    return errorsOnThisThread != before_;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::optional<std::vector<unsigned long>> longs(Display* display, Window window, Atom property, Atom type) {
    if (lost(display)) return std::nullopt;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType, &format,
                                          &count, &after, &data);
    if (status != Success || actualType != type || format != 32) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Format 32 items come as longs, whatever the width of long.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    std::vector<unsigned long> result(items, items + count);
    XFree(data);
    return result;
}

std::optional<unsigned long> firstLong(Display* display, Window window, Atom property, Atom type) {
    auto items = longs(display, window, property, type);
    if (!items || items->empty()) return std::nullopt;
    return items->front();
}

std::optional<std::string> text(Display* display, Window window, Atom property) {
    if (lost(display)) return std::nullopt;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1 << 14, False, AnyPropertyType, &actualType,
                                          &format, &count, &after, &data);
    if (status != Success || actualType == None || format != 8) {
        if (data) XFree(data);
        return std::nullopt;
    }
    std::string result(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return result;
}

std::optional<WindowClass> windowClass(Display* display, Window window) {
    auto raw = text(display, window, XA_WM_CLASS);
    if (!raw) return std::nullopt;
    return windowClassOf(*raw);
}

WindowClass windowClassOf(const std::string& raw) {
    const auto firstEnd = raw.find('\0');
    WindowClass result;
    result.instance = raw.substr(0, firstEnd);
    if (firstEnd != std::string::npos) {
        const auto rest = raw.substr(firstEnd + 1);
        result.className = rest.substr(0, rest.find('\0'));
    }
    return result;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

}  // namespace kestrilo::platform::xlib
