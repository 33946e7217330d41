/*
 * Starts an application given by its path and picks the way by what lies there: a desktop entry
 * goes through GIO, a bundle folder through spawnDetached. For an entry, the arguments are written
 * into its command in memory and GIO launches that changed entry; the file on disk stays as it is.
 * For a bundle, the executable is taken from Info.plist and its child is handed to Process::reap.
 * Failures up to the start come back as an Error; how the program ends later is not told to the
 * caller.
 */
#include "platform/posix/LaunchApplication.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "platform/Bundle.h"
#include "platform/posix/Process.h"
#include "platform/posix/SpawnDetached.h"

namespace kestrilo::platform {

namespace {

namespace fs = std::filesystem;

template <typename T>
struct GObjectDeleter {
    // unique_ptr calls this for a non-null pointer only.
    void operator()(T* object) const { g_object_unref(object); }
};
using AppInfoPtr = std::unique_ptr<GDesktopAppInfo, GObjectDeleter<GDesktopAppInfo>>;

// Takes over the error: its text is copied before g_clear_error frees it. A null error gives the
// text in `otherwise`.
std::string messageOf(GError* error, const std::string& otherwise) {
    std::string text = error ? error->message : otherwise;
    g_clear_error(&error);
    return text;
}

// `exec` with the arguments where its first file or address field code
// stands, or after it all. Each argument is quoted for the command-line
// parser GIO uses, and its "%" doubled, since GIO expands the field codes of
// the whole text before parsing it.
std::string execWithArguments(std::string_view exec, const std::vector<std::string>& arguments) {
    std::string quoted;
    for (const auto& argument : arguments) {
        gchar* q = g_shell_quote(argument.c_str());
        if (!quoted.empty()) quoted += ' ';
        // The argument 50% off becomes '50%% off', with the quotes.
        for (const char* c = q; *c; ++c) {
            quoted += *c;
            if (*c == '%') quoted += '%';
        }
        g_free(q);
    }
    std::string out;
    bool placed = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        // A % at the very end starts no field code and is copied as it is.
        if (c != '%' || i + 1 == exec.size()) {
            out += c;
            continue;
        }
        // Takes the character after the % along, so that in %%f the second % cannot start a code.
        // With the arguments a and b, app %U --x becomes app 'a' 'b' --x.
        const char code = exec[++i];
        if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
            if (!placed) out += quoted;
            placed = true;
        } else {
            out += '%';
            out += code;
        }
    }
    if (!placed && !quoted.empty()) out += ' ' + quoted;
    return out;
}

// The entry as GIO reads it, with the arguments in its command.
std::expected<AppInfoPtr, Error> entryWithArguments(const fs::path& entry, const std::vector<std::string>& arguments) {
    const std::string path = entry.string();
    AppInfoPtr info(g_desktop_app_info_new_from_filename(path.c_str()));
    if (!info) return fail("not a desktop entry of an application that can run here");
    // Without arguments the entry runs as it was read, and GIO fills its file and address codes
    // with nothing.
    if (arguments.empty()) return info;
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
        g_key_file_free(file);
        return fail(messageOf(error, "unreadable desktop entry"));
    }
    // Getting the string undoes the key file's escapes and setting it puts them back, so
    // backslashes that come from the quoting survive.
    gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    if (exec) {
        g_key_file_set_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC,
                              execWithArguments(exec, arguments).c_str());
        g_free(exec);
    }
    // Made anew from the changed key file, since the first object still holds the old command.
    info.reset(g_desktop_app_info_new_from_keyfile(file));
    g_key_file_free(file);
    if (!info) return fail("not a desktop entry of an application that can run here");
    return info;
}

// In the child, before its program runs: what spawnDetached gives its children.
void detachChild(gpointer) {
    ::setsid();
    // The mask is kept across an exec, so signals blocked in this process would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) {
        // The system does not let these two be changed.
        if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    }
}

std::expected<void, Error> launchEntry(const fs::path& entry, const std::vector<std::string>& arguments) {
    auto info = KESTRILO_TRY(entryWithArguments(entry, arguments));
    // Becomes 0, 1 and 2 of the program, which then shares no terminal or pipe with this process
    // through them.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return std::unexpected(Error::fromErrno("open /dev/null"));
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate child, so nothing is left to reap here; descriptors other
    // than 0-2 are closed in the child.
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        info.get(), nullptr, nullptr, G_SPAWN_SEARCH_PATH, detachChild, nullptr, nullptr, nullptr, null, null, null,
        &error);
    ::close(null);
    if (!launched) return fail(messageOf(error, "could not be started"));
    return {};
}

std::expected<void, Error> launchBundle(const fs::path& bundle, const std::vector<std::string>& arguments) {
    const auto info = Bundle::readInfo(bundle / "Contents" / "Info.plist");
    const auto name = info.find("CFBundleExecutable");
    const std::string* executable = name == info.end() ? nullptr : std::get_if<std::string>(&name->second);
    // A missing key and a value that is not a string both end here. A slash could lead out of
    // Contents/MacOS, as in ../../x.
    if (!executable || executable->empty() || executable->find('/') != std::string::npos)
        return fail("the bundle names no executable");
    std::vector<std::string> argv{(bundle / "Contents" / "MacOS" / *executable).string()};
    // Checked before the spawn, so that the error names the file and no child is made in vain.
    if (::access(argv.front().c_str(), X_OK) != 0) return std::unexpected(Error::fromErrno(argv.front()));
    // The path stays first as argv[0]. Dropping the future below does not stop the reaping, which
    // runs on a detached thread.
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    (void)Process::reap(KESTRILO_TRY(spawnDetached(argv)));
    return {};
}

}  // namespace

std::expected<void, Error> launchApplication(const fs::path& application, const std::vector<std::string>& arguments) {
    std::error_code error;
    const bool folder = fs::is_directory(application, error);
    // The case of the extension does not matter. A folder named like an entry is tried as a
    // bundle, and a path that cannot be examined counts as no folder.
    if (g_ascii_strcasecmp(application.extension().c_str(), ".desktop") == 0 && !folder)
        return launchEntry(application, arguments);
    if (folder) return launchBundle(application, arguments);
    return fail("neither an application bundle nor a desktop entry");
}

}  // namespace kestrilo::platform
