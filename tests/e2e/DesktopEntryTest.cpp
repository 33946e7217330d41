// The installed program known to the desktop after one run from its place:
// its entry in the user's applications folder, valid and shown in menus with
// its logo from the user's icon theme, and kestrilo:// links that reach it
// through xdg-open's generic mode (no desktop named, as under openbox) and
// through GIO, in a home of the test's own.

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/AppProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;

const std::string showReceived = "start: com.mavendel.kestrilo.show received";

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::ranges::count(lines, line));
}

// An opener's surroundings: the world's home, and no desktop named, so that
// xdg-open takes its generic road (the desktop entry's Exec, split at blanks).
EnvironmentChanges openerEnvironment(const AppWorld& world, const std::string& display) {
    EnvironmentChanges changes;
    for (const auto& [name, value] : world.environment(false)) changes[name] = value;
    for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                             "DBUS_SESSION_BUS_ADDRESS", "BROWSER", "WAYLAND_DISPLAY", "KESTRILO_DATA",
                             "KESTRILO_HOOKS", "KESTRILO_DESKTOP", "KESTRILO_HID"})
        changes[name] = std::nullopt;
    changes["DISPLAY"] = display;  // xdg-open's generic road asks for one
    return changes;
}

std::string keyOf(GKeyFile* file, const char* key) {
    gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

TEST(DesktopEntry, AfterOneRunFromItsPlaceTheMenuShowsItAndKestriloLinksReachIt) {
    XvfbServer x;
    ASSERT_TRUE(x.running());
    AppWorld world;
    AppProcess first(world, {"--background"});
    ASSERT_TRUE(first.awaitStarted());
    const auto executable = fs::canonical(KESTRILO_APP);
    ASSERT_TRUE(first.awaitLogged("desktop entry: menus and kestrilo:// links open " + executable.string()))
        << ::testing::PrintToString(first.log());

    // The entry as the menus read it.
    const fs::path data = world.home() / ".local" / "share";
    const fs::path entry = data / "applications" / "com.mavendel.kestrilo.desktop";
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) << entry;
    EXPECT_EQ(keyOf(file, "Exec"), executable.string() + " %u");
    EXPECT_EQ(keyOf(file, "Name"), "Kestrilo");
    EXPECT_FALSE(keyOf(file, "Comment").empty());
    EXPECT_EQ(keyOf(file, "Icon"), "com.mavendel.kestrilo");
    EXPECT_EQ(keyOf(file, "NoDisplay"), "");
    EXPECT_EQ(keyOf(file, "MimeType"), "x-scheme-handler/kestrilo;");
    g_key_file_free(file);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(g_app_info_should_show(G_APP_INFO(info)));
    g_object_unref(info);
    for (const char* size : {"16x16", "48x48", "256x256"}) {
        std::ifstream icon(data / "icons" / "hicolor" / size / "apps" / "com.mavendel.kestrilo.png", std::ios::binary);
        std::string signature(8, '\0');
        icon.read(signature.data(), 8);
        EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n") << size;
    }
    const auto validated = runChild("/usr/bin/desktop-file-validate", {entry.string()}, {}, ChildStreams::outputAndErrors);
    EXPECT_EQ(validated.exitCode, 0) << validated.output;
    EXPECT_EQ(validated.output, "");

    // Each opener starts the installed program with the address, which
    // hands it over to the one running.
    struct Opener {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
    };
    const std::vector<Opener> openers{
        {"xdg-open, generic", "/usr/bin/xdg-open", {"kestrilo://open"}},
        {"gio open", "/usr/bin/gio", {"open", "kestrilo://open"}},
    };
    for (const auto& opener : openers) {
        SCOPED_TRACE(opener.name);
        const auto before = count(first.log(), showReceived);
        const auto opened =
            runChild(opener.program, opener.arguments, openerEnvironment(world, x.display()), ChildStreams::outputAndErrors);
        EXPECT_EQ(opened.exitCode, 0) << opened.output;
        EXPECT_TRUE(AppProcess::until([&] { return count(first.log(), showReceived) == before + 1; }))
            << opened.output << ::testing::PrintToString(first.log());
    }
    EXPECT_EQ(first.starts(), 1u);

    // A second start finds everything in place and writes nothing.
    EXPECT_EQ(first.terminate(), 0);
    const auto written = fs::last_write_time(entry);
    AppProcess again(world, {"--background"});
    ASSERT_TRUE(again.awaitStarted());
    EXPECT_EQ(again.terminate(), 0);
    EXPECT_EQ(count(again.log(), "desktop entry: menus and kestrilo:// links open " + executable.string()), 1u);
    EXPECT_EQ(fs::last_write_time(entry), written);
}

// A quit that comes while the start's desktop work runs (here the cache tool,
// held by a stand-in until the test lets it go) waits for that work: the
// program ends with everything in place and in one piece, not midway
// through drawing the logo or writing the entry.
TEST(DesktopEntry, AQuitWhileTheDesktopWorkRunsEndsOnceItIsDone) {
    AppWorld world;
    const fs::path tools = world.root() / "tools";
    fs::create_directories(tools);
    const fs::path standIn = tools / "update-desktop-database";
    writeFile(standIn, "#!/bin/sh\n"
                       ": > '" + (tools / "started").string() + "'\n"
                       "i=0\n"
                       "while [ ! -e '" + (tools / "go").string() + "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                       "exec /usr/bin/update-desktop-database \"$@\"\n");
    fs::permissions(standIn, fs::perms::owner_all);
    const char* path = ::getenv("PATH");
    AppProcess app(world, {"--background"}, false, {{"PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(app.awaitStarted());
    ASSERT_TRUE(AppProcess::until([&] { return fs::exists(tools / "started"); })) << ::testing::PrintToString(app.log());

    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(AppProcess::until([&] {
        return app.exitStatus().has_value() || app.logged("desktop entry: the quit waits for it to be written");
    }));
    EXPECT_FALSE(app.exitStatus().has_value()) << "ended before the desktop work was done";
    writeFile(tools / "go", "");
    EXPECT_EQ(app.waitForExit(), 0);

    const auto executable = fs::canonical(KESTRILO_APP);
    EXPECT_TRUE(app.logged("desktop entry: menus and kestrilo:// links open " + executable.string()))
        << ::testing::PrintToString(app.log());
    const fs::path applications = world.home() / ".local" / "share" / "applications";
    std::ifstream cache(applications / "mimeinfo.cache");
    const std::string listed((std::istreambuf_iterator<char>(cache)), {});
    EXPECT_NE(listed.find("x-scheme-handler/kestrilo=com.mavendel.kestrilo.desktop"), std::string::npos) << listed;
}

}  // namespace
}  // namespace kestrilo::testing
