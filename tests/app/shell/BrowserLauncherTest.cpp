// How the settings page's address reaches a browser: never on a command line
// that every user of the machine can read, but through a page of our own user.
#include "app/shell/BrowserLauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/net/URL.h"
#include "platform/runtime/ManualClock.h"
#include "tests/support/DbusBuses.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

constexpr std::string_view code = "0123456789abcdef0123456789abcdef";
const std::string address = "http://127.0.0.1:4567/open/" + std::string(code);

std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

unsigned modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class BrowserLauncherTest : public ::testing::Test {
protected:
    // A stand-in for a browser: it notes its arguments and its own command
    // line as /proc shows it to everyone, and keeps a copy of what it opens.
    void install(const std::string& name) {
        const auto script = bin / name;
        const auto out = folder.path() / name;
        testing::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + ".args.part'\n" +
                                       "tr '\\0' '\\n' < /proc/$$/cmdline > '" + out.string() + ".cmdline'\n" +
                                       "mv '" + out.string() + ".args.part' '" + out.string() + ".args'\n");
        std::filesystem::permissions(script, std::filesystem::perms(0755));
    }
    std::unique_ptr<BrowserLauncher> launcher(bool desktop = true, bool findsWindowOnX11 = false, bool wayland = false) {
        return std::make_unique<BrowserLauncher>(BrowserLauncher::Options{.folder = pages,
                                                                          .loop = loop,
                                                                          .lifetime = 30s,
                                                                          .searchPath = bin.string(),
                                                                          .xdgOpen = (bin / "xdg-open").string(),
                                                                          .desktop = desktop,
                                                                          .findsWindowOnX11 = findsWindowOnX11,
                                                                          .wayland = wayland});
    }
    // What the stand-in `name` was started with, once it has run.
    std::vector<std::string> startedWith(const std::string& name, const std::string& what = "args") {
        const auto file = folder.path() / (name + "." + what);
        EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(folder.path() / (name + ".args")); }))
            << name;
        return linesOf(file);
    }

    TemporaryFolder folder;
    std::filesystem::path bin = [this] {
        std::filesystem::create_directories(folder.path() / "bin");
        return folder.path() / "bin";
    }();
    std::filesystem::path pages = folder.path() / "data" / "browser-pages";
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create("main", clock);
};

TEST_F(BrowserLauncherTest, TheBrowserIsGivenAnOwnerOnlyPageAndNoCommandLineHoldsTheCode) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        BrowserLauncher::Way way;
        std::vector<std::string> before;  // the arguments before the page's
        std::string argumentPrefix;
    };
    const Case cases[] = {
        {"chromium", {"chromium", "xdg-open"}, BrowserLauncher::Way::appWindow, {"--class=Kestrilo"}, "--app=file://"},
        {"xdg-open", {"xdg-open"}, BrowserLauncher::Way::defaultBrowser, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(bin);
        std::filesystem::create_directories(bin);
        for (const auto& name : c.installed) install(name);
        auto shown = launcher();
        EXPECT_EQ(shown->open(address), c.way);

        const auto arguments = startedWith(c.name);
        ASSERT_EQ(arguments.size(), c.before.size() + 1);
        EXPECT_TRUE(std::equal(c.before.begin(), c.before.end(), arguments.begin()));
        ASSERT_TRUE(arguments.back().starts_with(c.argumentPrefix)) << arguments.back();
        const std::filesystem::path page = URL::percentDecoded(arguments.back().substr(c.argumentPrefix.size()));
        EXPECT_EQ(page.parent_path(), pages);
        EXPECT_EQ(modeOf(pages), 0700u);
        EXPECT_EQ(modeOf(page), 0600u);
        // The page leads to the address.
        const auto content = testing::readFile(page);
        ASSERT_TRUE(content);
        EXPECT_NE(content->find("url=" + address + "\""), std::string::npos) << *content;
        // Nothing anyone can read of the child holds the code.
        for (const auto& line : startedWith(c.name, "cmdline")) EXPECT_EQ(line.find(code), std::string::npos) << line;

        // Gone once the address has expired.
        clock->advance(29s);
        loop->runUntilIdle();
        EXPECT_TRUE(std::filesystem::exists(page));
        clock->advance(1s);
        loop->runUntilIdle();
        EXPECT_FALSE(std::filesystem::exists(page));
        std::filesystem::remove(folder.path() / (std::string(c.name) + ".args"));
    }
}

// In a Wayland session Chromium opens a native Wayland window, which the
// program working through X11 (XWayland) could not find: there it is told
// to use X11. Elsewhere its own choice stands. What the log says of a window
// not found follows what showed the page.
TEST_F(BrowserLauncherTest, ChromiumIsToldToUseX11WhereTheProgramLooksForItsWindowThereInAWaylandSession) {
    struct Case {
        const char* name;
        bool findsWindowOnX11;
        bool wayland;
        std::vector<std::string> before;  // the arguments before "--app="
        const char* why;
    };
    const Case cases[] = {
        {"X11 desktop under XWayland", true, true, {"--ozone-platform=x11", "--class=Kestrilo"},
         "a browser already running as a Wayland program"},
        {"X11 desktop, no Wayland", true, false, {"--class=Kestrilo"}, "a tab, or another desktop"},
        {"Wayland session without X11", false, true, {"--class=Kestrilo"},
         "a browser already running as a Wayland program"},
        {"simulated desktop", false, false, {"--class=Kestrilo"}, "a tab, or another desktop"},
    };
    install("chromium");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path page = pages / "open-1-1.html";
        auto arguments = BrowserLauncher::appWindowArguments(page, c.findsWindowOnX11, c.wayland);
        ASSERT_EQ(arguments.size(), c.before.size() + 1);
        EXPECT_TRUE(std::equal(c.before.begin(), c.before.end(), arguments.begin()));
        EXPECT_TRUE(arguments.back().starts_with("--app=file://")) << arguments.back();

        // The browser started as the program starts it.
        auto shown = launcher(true, c.findsWindowOnX11, c.wayland);
        EXPECT_EQ(shown->open(address), BrowserLauncher::Way::appWindow);
        auto started = startedWith("chromium");
        ASSERT_EQ(started.size(), c.before.size() + 1);
        EXPECT_TRUE(std::equal(c.before.begin(), c.before.end(), started.begin()));
        EXPECT_NE(shown->whyNoWindow().find(c.why), std::string::npos) << shown->whyNoWindow();
        std::filesystem::remove(folder.path() / "chromium.args");
    }
    // The default browser, or an address only printed: said as such.
    std::filesystem::remove(bin / "chromium");
    install("xdg-open");
    auto shown = launcher(true, true, true);
    EXPECT_EQ(shown->open(address), BrowserLauncher::Way::defaultBrowser);
    EXPECT_EQ(shown->whyNoWindow(), "the default browser shows it, in a tab or in a Wayland window, which X11 cannot see");
    auto printed = launcher(false);
    EXPECT_EQ(printed->open(address), BrowserLauncher::Way::printed);
    EXPECT_NE(printed->whyNoWindow().find("its address was printed"), std::string::npos);
}

TEST_F(BrowserLauncherTest, ThePagesGoOnceThePageConnectsAndWithTheLauncherAndLeftoversWithTheNextRun) {
    install("xdg-open");
    const auto leftover = pages / "open-1-1.html";
    testing::writeFile(leftover, "an earlier run's");
    auto shown = launcher();
    shown->open(address);
    const std::filesystem::path first = startedWith("xdg-open").at(0);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(first));
    shown->pageConnected();
    EXPECT_FALSE(std::filesystem::exists(first));

    std::filesystem::remove(folder.path() / "xdg-open.args");
    shown->open(address);
    const std::filesystem::path second = startedWith("xdg-open").at(0);
    EXPECT_TRUE(std::filesystem::exists(second));
    shown.reset();
    EXPECT_FALSE(std::filesystem::exists(second));
}

// Another address that must stay off command lines (the sign-in's start,
// with its query) gets the same page, which is its caller's to remove: the
// settings page connecting leaves it to the browser that may still read it.
TEST_F(BrowserLauncherTest, APageLeadingElsewhereIsOwnerOnlyAndGoesWhenRemovedOrExpired) {
    const std::string start =
        "http://127.0.0.1:4567/api/account/google/start?client=desktop&port=41234&challenge=Ab-_9&link=t%2B1";
    auto shown = launcher();
    for (const bool expires : {false, true}) {
        SCOPED_TRACE(expires ? "expired" : "removed");
        const auto page = shown->leadTo(start);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->parent_path(), pages);
        EXPECT_EQ(modeOf(pages), 0700u);
        EXPECT_EQ(modeOf(*page), 0600u);
        const auto content = testing::readFile(*page);
        ASSERT_TRUE(content);
        // The query's "&" as HTML reads it in the refresh, and as it is in the script.
        EXPECT_NE(content->find("url=http://127.0.0.1:4567/api/account/google/start?client=desktop&amp;port=41234&amp;"
                                "challenge=Ab-_9&amp;link=t%2B1\""),
                  std::string::npos)
            << *content;
        EXPECT_NE(content->find("location.replace(\"" + start + "\")"), std::string::npos) << *content;

        shown->pageConnected();
        EXPECT_TRUE(std::filesystem::exists(*page));
        if (expires) {
            clock->advance(30s);
            loop->runUntilIdle();
        } else {
            shown->remove(*page);
        }
        EXPECT_FALSE(std::filesystem::exists(*page));
    }
}

TEST_F(BrowserLauncherTest, WithoutADesktopOrAPlaceForThePageTheAddressIsPrinted) {
    install("chromium");
    EXPECT_EQ(launcher(false)->open(address), BrowserLauncher::Way::printed);
    // A link where the folder should be: it is not ours to write through.
    std::filesystem::create_directories(pages.parent_path());
    std::filesystem::create_directory_symlink(folder.path(), pages);
    EXPECT_EQ(launcher()->open(address), BrowserLauncher::Way::printed);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "chromium.args"));
}

// Standard output into a file of the test's while it lives.
class StandardOutputInto {
public:
    explicit StandardOutputInto(const std::filesystem::path& file) : file_(file) {
        std::fflush(stdout);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StandardOutputInto() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    std::string text() const {
        std::fflush(stdout);
        return testing::readFile(file_).value_or("");
    }

private:
    std::filesystem::path file_;
    int saved_ = ::dup(STDOUT_FILENO);
};

// A browser that cannot start (Chromium without a usable sandbox) ends in
// failure and shows nothing: the address is printed as without a desktop.
// One that ends well (it handed the page to a running browser), or whose
// page has connected before it ended, leaves it at that.
TEST_F(BrowserLauncherTest, ABrowserThatFailsBeforeThePageConnectsHasTheAddressPrinted) {
    struct Case {
        const char* name;
        const char* ending;
        bool connectedFirst;
        bool printed;
    };
    const Case cases[] = {
        {"fails at start", "exit 1", false, true},
        {"killed at start", "kill -9 $$", false, true},
        {"hands over", "exit 0", false, false},
        {"fails after the page connected", "exit 1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto go = folder.path() / "go";
        const auto started = folder.path() / "started";
        std::filesystem::remove(go);
        std::filesystem::remove(started);
        testing::writeFile(bin / "chromium", "#!/bin/sh\necho $$ > '" + started.string() + ".part'\nmv '" +
                                                 started.string() + ".part' '" + started.string() +
                                                 "'\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.01; done\n" +
                                                 c.ending + "\n");
        std::filesystem::permissions(bin / "chromium", std::filesystem::perms(0755));

        StandardOutputInto output(folder.path() / "stdout");
        auto shown = launcher();
        EXPECT_EQ(shown->open(address), BrowserLauncher::Way::appWindow);
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }));
        const pid_t pid = std::stoi(testing::readFile(started).value_or("0"));
        if (c.connectedFirst) shown->pageConnected();
        testing::writeFile(go, "");
        // Reaped once gone: its end is then on its way to the loop.
        ASSERT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
        const std::string said = "Kestrilo settings: " + address + "\n";
        if (c.printed) {
            EXPECT_TRUE(testing::eventually([&] {
                loop->runUntilIdle();
                return output.text().find(said) != std::string::npos;
            })) << output.text();
        } else {
            loop->runUntilIdle();
            EXPECT_EQ(output.text().find(said), std::string::npos) << output.text();
        }
    }
}

}  // namespace
}  // namespace kestrilo
