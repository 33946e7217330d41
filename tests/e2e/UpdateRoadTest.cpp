// The whole update road with real processes on loopback: the installed app
// (version 1.0.0) checks the signed manifest, downloads and verifies the
// archive that the release signer made, starts the swap script and quits;
// /bin/sh swaps the apps and starts the new one from ~/Applications of a
// temporary home. A new version that does not start is rolled back, and the
// old app, started with "--update-failed", shows "install_failed" and does
// not download that version again.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AccountServiceProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class UpdateRoad : public ::testing::Test {
protected:
    testing::TemporaryFolder home;
    fs::path installed = home / "Applications" / "Kestrilo.app";
    fs::path started = home / "started";
    // The account service serves what the release signer writes into "out".
    testing::AccountServiceProcess service{std::nullopt, home / "out"};
    std::string publicKey;

    void SetUp() override {
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        const auto made = testing::runChild(
            "/usr/bin/openssl",
            {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", (home / "release-key.pem").string()}, {});
        ASSERT_EQ(made.exitCode, 0);
    }

    void TearDown() override {
        // The apps that the swaps started lead sessions of their own.
        const auto found = testing::runChild("/usr/bin/pgrep", {"-f", home.path().string()}, {});
        std::istringstream pids(found.output);
        for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    }

    void makeApp(const fs::path& app, const std::string& version, const std::string& behaviour) {
        const fs::path exe = app / "Contents" / "MacOS" / "Kestrilo";
        fs::create_directories(exe.parent_path());
        fs::copy_file(KESTRILO_UPDATE_PROBE, exe);
        fs::permissions(exe, fs::perms::owner_all);
        writeFile(app / "Contents" / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
        writeFile(app / "Contents" / "Resources" / "probe.json",
                  "{\"base\":\"" + service.url() + "/\",\"key\":\"" + publicKey + "\",\"behaviour\":\"" + behaviour +
                      "\",\"log\":\"" + started.string() + "\"}\n");
    }

    // Signs a release of `version`, which the service then serves.
    void publish(const std::string& version, const std::string& behaviour) {
        // The key the apps verify with comes from the signer's own output.
        const fs::path source = home / ("release-" + version) / "Kestrilo.app";
        makeApp(source, version, behaviour);
        // A framework as real bundles carry one: links inside the tree, one
        // leading through another.
        const fs::path framework = source / "Contents" / "Frameworks" / "Probe.framework";
        writeFile(framework / "Versions" / "A" / "Probe", "framework " + version + "\n");
        fs::create_directory_symlink("A", framework / "Versions" / "Current");
        fs::create_symlink("Versions/Current/Probe", framework / "Probe");
        const auto signer = testing::runChild(KESTRILO_RELEASE_SIGNER,
                                              {"--key", (home / "release-key.pem").string(), "--app", source.string(),
                                               "--out", (home / "out").string()},
                                              {});
        ASSERT_EQ(signer.exitCode, 0);
    }

    std::string keyOfSigner() {
        const auto der = testing::runChild(
            "/bin/sh", {"-c", "openssl ec -in \"$0\" -pubout -outform DER 2>/dev/null | base64 -w0",
                        (home / "release-key.pem").string()},
            {});
        return der.output;
    }

    // The user's PATH, with a folder of their own first.
    std::string userPath() const {
        const char* path = std::getenv("PATH");
        return (home / ".local" / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    }

    // Starts the installed app as a user would and waits until it has quit.
    void runInstalledApp(const std::vector<std::string>& arguments = {"--background"}) {
        testing::ChildProcess app((installed / "Contents" / "MacOS" / "Kestrilo").string(), arguments,
                                  {{"HOME", home.path().string()},
                                   {"PATH", userPath()},
                                   {"XDG_RUNTIME_DIR", (home / "run").string()},
                                   {"XDG_CACHE_HOME", std::nullopt},
                                   {"XDG_DATA_HOME", std::nullopt},
                                   {"KESTRILO_DATA", std::nullopt},
                                   {"KESTRILO_DIAG", "1"}});
        app.wait();
    }

    // Real processes and a script that waits 5 s: the test waits for the
    // outcome it expects, within a generous bound.
    bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::string installLog() {
        return readFile(home / ".cache" / "Kestrilo" / "updates" / "staging-2.0.0" / "install.log").value_or("");
    }
    std::string starts() { return readFile(started).value_or(""); }
    // How many requests for an archive the service has seen.
    std::size_t downloads() {
        const std::string requests = service.control("GET", "/_control/requests").body;
        std::size_t count = 0;
        for (auto at = requests.find("/downloads/"); at != std::string::npos; at = requests.find("/downloads/", at + 1))
            ++count;
        return count;
    }
};

TEST_F(UpdateRoad, TheNewVersionEndsUpRunningFromTheInstalledPlace) {
    publicKey = keyOfSigner();
    makeApp(installed, "1.0.0", "update");
    publish("2.0.0", "stay");

    runInstalledApp();
    ASSERT_TRUE(waitFor([&] { return installLog().find("installed, ") != std::string::npos; }))
        << installLog() << starts();
    EXPECT_EQ(installLog(), "installed, " + installed.string() + " running\n");
    const std::string s = starts();
    EXPECT_NE(s.find("started 1.0.0 --background\n"), std::string::npos) << s;
    EXPECT_NE(s.find("state {\"version\":\"1.0.0\",\"state\":\"downloading\",\"available\":\"2.0.0\",\"error\":null}"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("quit\nstarted 2.0.0 --background\n"), std::string::npos) << s;
    EXPECT_NE(readFile(installed / "Contents" / "Info.plist")->find("2.0.0"), std::string::npos);
    EXPECT_EQ(readFile(installed / "Contents" / "Frameworks" / "Probe.framework" / "Probe"), "framework 2.0.0\n");
    EXPECT_FALSE(fs::exists(home / "Applications" / ".Kestrilo-old.app"));
    // The script lets go of its lock as it exits, just after its last line.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(home / "run" / "kestrilo" / "kestrilo-swap.lock"); }));
    const auto running = testing::runChild("/usr/bin/pgrep", {"-f", (installed / "Contents/MacOS/Kestrilo").string()}, {});
    EXPECT_EQ(running.exitCode, 0) << "the new version runs";
    // With the user's PATH, not the script's own.
    EXPECT_EQ(testing::environmentOf(std::stoi(running.output), "PATH"), userPath());
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(UpdateRoad, ABrokenVersionIsRolledBackAndNotDownloadedAgain) {
    publicKey = keyOfSigner();
    makeApp(installed, "1.0.0", "update");
    publish("2.0.0", "die");

    runInstalledApp();
    const std::string failedState =
        "state {\"version\":\"1.0.0\",\"state\":\"error\",\"available\":\"2.0.0\",\"error\":\"install_failed\"}";
    ASSERT_TRUE(waitFor([&] { return starts().find(failedState) != std::string::npos; })) << installLog() << starts();
    EXPECT_EQ(installLog(), installed.string() + " not running 5 s after opening it, putting the old one back\n");
    const std::string s = starts();
    EXPECT_NE(s.find("quit\nstarted 2.0.0 --background\nstarted 1.0.0 --background --update-failed 2.0.0\n"),
              std::string::npos)
        << s;
    EXPECT_NE(readFile(installed / "Contents" / "Info.plist")->find("1.0.0"), std::string::npos);
    // The restored app checked again and found the failed version: the state
    // it shows stays, and nothing more was downloaded.
    auto afterRestart = [&] { return starts().substr(starts().find("--update-failed")); };
    ASSERT_TRUE(waitFor([&] {
        const auto since = afterRestart();
        const auto checking = since.find("\"state\":\"checking\"");
        return checking != std::string::npos && since.find(failedState, checking) != std::string::npos;
    })) << starts();
    EXPECT_EQ(afterRestart().find("downloading"), std::string::npos) << starts();
    EXPECT_EQ(downloads(), 1u);
}

}  // namespace
}  // namespace kestrilo
