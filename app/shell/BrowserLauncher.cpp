/*
 * Brings an address to the user without putting it on a command line. open writes a private
 * redirect page, tries a Chromium-family browser on it, then xdg-open, and prints the address when
 * neither takes it; a browser that later exits with an error leads to the print after all, through
 * browserEnded. written_ lists the pages on disk, each with its expiry timer, and only writePage
 * adds to it. The opening counters tie a browser's exit to a page's connection, so pageConnected
 * has to be called when the page connects.
 */
#include "app/shell/BrowserLauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/net/URL.h"
#include "core/shell/ApplicationEntry.h"
#include "core/store/Diag.h"
#include "core/text/Text.h"
#include "platform/posix/Process.h"
#include "platform/posix/XdgOpen.h"

namespace kestrilo {

namespace {

constexpr std::string_view pagePrefix = "open-";
constexpr std::string_view pageSuffix = ".html";

// "file:///a/b%20c.html"
std::string fileAddress(const std::filesystem::path& path) {
    std::string address = "file://";
    // Each part is encoded on its own so that the slashes between them stay slashes: "/a/b c.html"
    // gives the parts "a" and "b c.html". relative_path leaves out the root, which would otherwise
    // add a part of its own.
    for (const auto& part : path.relative_path()) address += "/" + URL::percentEncoded(part.string());
    return address;
}

// The address as an attribute's value: a query's "&" as HTML would read it.
std::string attributeText(std::string_view address) {
    std::string text;
    for (const char c : address) {
        switch (c) {
        case '&': text += "&amp;"; break;
        case '"': text += "&quot;"; break;
        case '<': text += "&lt;"; break;
        case '>': text += "&gt;"; break;
        default: text += c;
        }
    }
    return text;
}

// The address as a script's string: whatever is not plainly part of an
// address is written as an escape, so that nothing in it ends the string.
std::string scriptText(std::string_view address) {
    std::string text;
    for (const char c : address) {
        // std::isalnum is undefined for a negative char, and a negative value would also print as
        // eight hex digits below instead of four.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view(":/.?=&%-_~+").find(c) != std::string_view::npos) {
            text += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            text += escape;
        }
    }
    return text;
}

// A page that sends the browser on at once, leaving itself out of the
// history and sending no referrer.
std::string redirectPage(const std::string& address) {
    return "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" + attributeText(address) + "\">\n<title>Kestrilo</title>\n"
           "<script>location.replace(\"" + scriptText(address) + "\")</script>\n";
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than it was given, so the rest is offered again. A signal
        // that interrupts it is no failure, while a result of 0 is, since the loop could otherwise
        // spin for ever.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The folder, made for our user alone; an existing one must be a folder of
// ours (not a link), and is closed to everyone else.
bool ownerOnlyFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    // A failure to make the parents shows up here as an error other than EEXIST. mkdir sets the
    // mode at creation, so the folder is at no moment open to others.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat status {};
    // lstat looks at a link itself and not at its target, so a link in the folder's place fails
    // the S_ISDIR test.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) return false;
    return (status.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

std::string BrowserLauncher::environmentPath() {
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

bool BrowserLauncher::desktopPresent() { return platform::XdgOpen::desktopPresent(); }

bool BrowserLauncher::waylandPresent() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

std::vector<std::string> BrowserLauncher::appWindowArguments(const std::filesystem::path& page, bool findsWindowOnX11,
                                                             bool wayland) {
    std::vector<std::string> arguments;
    if (findsWindowOnX11 && wayland) arguments.emplace_back("--ozone-platform=x11");
    // The window's class; its instance Chromium makes from the page's path,
    // which the program replaces once it finds the window.
    arguments.push_back("--class=" + std::string(ApplicationEntry::windowClass));
    arguments.push_back("--app=" + fileAddress(page));
    return arguments;
}

std::string BrowserLauncher::whyNoWindow() const {
    const bool waylandWindows = options_.wayland;
    // Before the first open there is no last way, and the answer is the one for a printed address.
    switch (lastWay_.value_or(Way::printed)) {
    case Way::appWindow:
        // A browser already running keeps the platform it started with and
        // opens the new window there.
        return waylandWindows ? "a browser already running as a Wayland program shows it in a Wayland window, which "
                                "X11 cannot see; or a tab, or another desktop"
                              : "a tab, or another desktop";
    case Way::defaultBrowser:
        return waylandWindows ? "the default browser shows it, in a tab or in a Wayland window, which X11 cannot see"
                              : "the default browser shows it, in a tab or on another desktop";
    case Way::printed: break;
    }
    return "its address was printed, for a browser Kestrilo did not start: a tab, or another desktop";
}

BrowserLauncher::BrowserLauncher(Options options) : options_(std::move(options)) {}

BrowserLauncher::~BrowserLauncher() {
    for (auto& page : written_) {
        // The timer's callback holds a plain pointer to this launcher, so it must not fire once
        // the launcher is gone.
        if (page.expiry) page.expiry->invalidate();
        std::error_code ignored;
        std::filesystem::remove(page.path, ignored);
    }
}

std::optional<std::filesystem::path> BrowserLauncher::chromiumFamily(std::string_view searchPath) {
    static constexpr std::string_view names[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                                 "brave-browser", "microsoft-edge"};
    // The order of names outranks the order of folders: a chromium in the last folder of the path
    // is chosen over a google-chrome in the first.
    for (std::string_view name : names) {
        for (std::string_view folder : text::split(searchPath, ":")) {
            // An empty part of a PATH stands for the current directory, where no browser is to be
            // looked for.
            if (folder.empty()) continue;
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return std::nullopt;
}

BrowserLauncher::Way BrowserLauncher::open(const std::string& address) {
    lastAddress_ = address;
    // Openings count from 1, so with connectedOpening_ still at 0 no opening passes for connected.
    const unsigned opening = ++openings_;
    if (options_.desktop) {
        if (auto page = writePage(address, Lead::settingsPage)) {
            if (auto browser = chromiumFamily(options_.searchPath)) {
                if (auto ended = platform::Process::launch(
                        browser->string(), appWindowArguments(*page, options_.findsWindowOnX11, options_.wayland), "")) {
                    // A browser that hands the page to one already running ends
                    // at once with 0; one that cannot start ends otherwise,
                    // with no window for the user to see.
                    ended->then(options_.loop, [self = std::weak_ptr(self_), browser = *browser, address,
                                                opening](std::optional<int> status) {
                        // The lock only tells whether the launcher still exists, as self_ dies
                        // with it; the address and number are copies because open has long
                        // returned. An end without a known status is ignored.
                        if (auto launcher = self.lock(); launcher && status)
                            (*launcher)->browserEnded(browser, address, opening, *status);
                    });
                    return *(lastWay_ = Way::appWindow);
                }
            }
            if (platform::XdgOpen(options_.xdgOpen).open(page->string())) return *(lastWay_ = Way::defaultBrowser);
            // No browser took the page, so it goes now and does not wait for its expiry.
            remove(*page);
        }
    }
    print(address);
    return *(lastWay_ = Way::printed);
}

void BrowserLauncher::print(const std::string& address) {
    std::printf("Kestrilo settings: %s\n", address.c_str());
    // Standard output into a pipe or file is buffered in full, and without the flush the address
    // could stay unseen while the program runs.
    std::fflush(stdout);
}

void BrowserLauncher::browserEnded(const std::filesystem::path& browser, const std::string& address, unsigned opening,
                                   int status) {
    // With opening 2 connected, a failure of opening 1 or 2 is of no interest, but one of opening
    // 3 (2 >= 3 is false) prints its address.
    if (status == 0 || connectedOpening_ >= opening) return;
    Diag::log([&] {
        return fmt::format("page: {} ended with status {} before the page connected; its address is printed instead",
                           browser.string(), status);
    });
    lastWay_ = Way::printed;
    print(address);
}

void BrowserLauncher::pageConnected() {
    // A connection is credited to the newest opening, and so to all before it.
    connectedOpening_ = openings_;
    // A sign-in's page that a browser may still be reading is not the settings page's to take.
    std::erase_if(written_, [](Written& page) {
        if (page.lead != Lead::settingsPage) return false;
        if (page.expiry) page.expiry->invalidate();
        std::error_code ignored;
        std::filesystem::remove(page.path, ignored);
        return true;
    });
}

std::optional<std::filesystem::path> BrowserLauncher::leadTo(const std::string& address) {
    return writePage(address, Lead::elsewhere);
}

std::optional<std::filesystem::path> BrowserLauncher::writePage(const std::string& address, Lead lead) {
    if (!ownerOnlyFolder(options_.folder)) return std::nullopt;
    // Runs once for each launcher, before its first page exists, so it cannot take a page this
    // launcher wrote. A folder that was refused above does not use up the turn.
    if (!std::exchange(leftoversRemoved_, true)) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(options_.folder, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(pagePrefix) && name.ends_with(pageSuffix)) std::filesystem::remove(entry.path(), ignored);
        }
    }
    // For process 4321 the first page is open-4321-1.html. The counter also moves on when writing
    // fails, so a name is not tried twice.
    const std::filesystem::path path = options_.folder / (std::string(pagePrefix) + std::to_string(::getpid()) + "-" +
                                                          std::to_string(++pages_) + std::string(pageSuffix));
    // O_EXCL refuses a name that already exists, so the address never goes into a file someone
    // else made, and O_CLOEXEC keeps the descriptor from the browsers started later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // The umask can take bits from the mode given to open; fchmod sets it exactly, before the
    // address is written.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, redirectPage(address));
    // close stands first so that it runs even when the writing failed, and its own error counts as
    // a failed write.
    if (::close(fd) != 0 || !written) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::nullopt;
    }
    // The callback uses this and a copy of the path. Whatever drops an entry from written_
    // invalidates its timer first.
    auto expiry = options_.loop->addTimer(options_.loop->clock().now() + options_.lifetime, [this, path] { remove(path); });
    written_.push_back({path, std::move(expiry), lead});
    return path;
}

void BrowserLauncher::remove(const std::filesystem::path& path) {
    std::erase_if(written_, [&](Written& page) {
        if (page.path != path) return false;
        if (page.expiry) page.expiry->invalidate();
        return true;
    });
    // A file that is already gone is no error, so a page may be removed twice.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace kestrilo
