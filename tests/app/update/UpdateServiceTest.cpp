/*
 * Drives an UpdateService on a run loop with a manual clock, a simulated workspace and a held-back
 * manifest transport, so that schedules, checks and installs run without a network or real
 * waiting. A check leaves its completion in `requests`; the test answers it and then runs the loop
 * until idle, after which the outcome shows in state(), in `published` and in the log. The order
 * matters: before the answer a check is still running, and before the loop has run its outcome
 * need not be there. Manifests are signed with a key whose public half the service is given.
 */
#include "app/update/UpdateService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json/Writer.h"
#include "platform/runtime/LoopChecks.h"
#include "platform/runtime/ManualClock.h"
#include "platform/sim/SimWorkspace.h"
#include "tests/support/DiagLog.h"
#include "tests/support/OpensslSigner.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using platform::seconds;
using Stage = UpdateService::Stage;
using State = UpdateService::State;

// Ends in a slash because the request address is this text followed directly by "api/updates/mac".
constexpr const char* base = "https://account.example.com/";

// Stands in for the HTTP transport: records each request and holds its
// completion until the test answers it.
struct ManifestRequests {
    // Never shrinks, unlike `pending`, so its size is the count of all requests so far, answered
    // or not.
    std::vector<std::string> addresses;
    std::vector<std::function<void(std::optional<UpdateService::ManifestAnswer>)>> pending;

    UpdateService::ManifestFetch fetch() {
        // Holds a pointer to this object, so the object must stay where it is for as long as the
        // service can ask.
        return [this](const std::string& address, auto done) {
            addresses.push_back(address);
            pending.push_back(std::move(done));
        };
    }
    void answer(std::optional<UpdateService::ManifestAnswer> reply) {
        ASSERT_FALSE(pending.empty()) << "no request to answer";
        // Taken out of the list before it is called, because the completion may start a new
        // request, which would append to the list while it is in use. The oldest request is
        // answered first.
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(std::move(reply));
    }
};

class UpdateServiceTest : public ::testing::Test {
protected:
    // Comes first because the environment guards below take their paths from it, and it must
    // outlive them.
    testing::TemporaryFolder root;
    testing::ScopedEnvironment home{"HOME", root.path().string()};
    testing::ScopedEnvironment data{"KESTRILO_DATA", (root / "data").string()};
    // Must stand above the loop, which is created with this clock. Time moves only when a test
    // calls advance().
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create("test main", clock);
    std::shared_ptr<platform::SimWorkspace> workspace = std::make_shared<platform::SimWorkspace>();
    ManifestRequests requests;
    // Every state that onChange reported, in order, so a test can also see the steps between.
    std::vector<State> published;
    // The service asks for this and for `holding` through callbacks, so a test can flip them in
    // the middle of a check or an install.
    bool autoUpdate = true;
    bool holding = false;

    // One signer for the whole run, so the public key that make() hands over always belongs to the
    // signatures that release() makes.
    static const testing::OpensslSigner& signer() {
        static const testing::OpensslSigner shared;
        return shared;
    }

    // An empty bundle path stands for the installed place, where updates are allowed. The
    // callbacks keep a pointer to the fixture, so a service must not outlive its test.
    std::shared_ptr<UpdateService> make(std::optional<FailedUpdate> failed = std::nullopt,
                                        fs::path bundle = {}) {
        UpdateService::Setup setup;
        setup.mainLoop = loop;
        setup.base = base;
        setup.publicKey = signer().publicKey();
        setup.bundlePath = bundle.empty() ? UpdatePolicy::installedPath() : bundle;
        setup.workspace = workspace.get();
        setup.fetchManifest = requests.fetch();
        setup.updatesFolder = root / "updates";
        auto service = UpdateService::create("1.4.1", std::move(failed), std::move(setup));
        // Set before the test calls start(), which reports a failed version or a copy elsewhere at
        // once, without a turn of the loop.
        service->onChange = [this](const State& s) { published.push_back(s); };
        service->autoUpdate = [this] { return autoUpdate; };
        service->isHolding = [this] { return holding; };
        return service;
    }

    // The body repeats the fields of the struct that was signed, so a field changed in one place
    // has to be changed in the other.
    UpdateService::ManifestAnswer release(std::string version, bool goodSignature = true) {
        UpdateManifest m{"mac", version, "Kestrilo-" + version + "-mac.zip",
                         "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 1000, std::nullopt,
                         std::nullopt, "", "/downloads/Kestrilo-" + version + "-mac.zip"};
        // The bad signature is a real one by the right key, but over a text with one more
        // character. The manifest therefore still decodes and is turned down at the signature.
        m.signature = signer().sign(goodSignature ? m.signedText() : m.signedText() + "x");
        const std::string body = R"({"platform":"mac","version":")" + m.version + R"(","file":")" + m.file +
                                 R"(","sha256":")" + m.sha256 + R"(","size":1000,"signature":")" + m.signature +
                                 R"(","url":")" + m.url + R"("})";
        return {200, body};
    }
    // Moving the clock alone runs nothing; the timers that have come due run in the loop
    // afterwards.
    void advance(double s) {
        clock->advance(seconds(s));
        loop->runUntilIdle();
    }
    std::vector<std::string> log() { return testing::diagMessages(root / "data"); }
};

// The absent values are written as null and not left out, so a reader of the JSON finds the same
// four keys each time.
TEST_F(UpdateServiceTest, AFreshServiceReadsAsUpToDateWithNulls) {
    const auto service = make();
    const auto text = json::write(service->state().toJSON(), json::Layout::Compact);
    EXPECT_EQ(*text, R"({"version":"1.4.1","state":"upToDate","available":null,"error":null})");
}

// Each delay is tested one second short and then on the second. The first check comes at 60 s and
// the next 1800 s after it (1799 + 1). Waking brings one 60 s later, long before the next
// scheduled one.
TEST_F(UpdateServiceTest, StartArmsTheScheduleAndAWakeCheck) {
    const auto service = make();
    service->start();
    loop->runUntilIdle();
    EXPECT_TRUE(published.empty()) << "an installed copy starts as constructed";
    advance(59);
    EXPECT_TRUE(requests.addresses.empty());
    advance(1);
    ASSERT_EQ(requests.addresses, std::vector<std::string>{"https://account.example.com/api/updates/mac"});
    requests.answer(UpdateService::ManifestAnswer{404, R"({"error":"no_release"})"});
    loop->runUntilIdle();
    advance(1799);
    EXPECT_EQ(requests.addresses.size(), 1u);
    advance(1);
    EXPECT_EQ(requests.addresses.size(), 2u);
    requests.answer(UpdateService::ManifestAnswer{404, R"({"error":"no_release"})"});
    loop->runUntilIdle();

    workspace->wake();
    loop->runUntilIdle();
    advance(59);
    EXPECT_EQ(requests.addresses.size(), 2u);
    advance(1);
    EXPECT_EQ(requests.addresses.size(), 3u);
}

TEST_F(UpdateServiceTest, AFailedVersionShowsAtOnceAndIsNotTriedAgain) {
    const auto service = make(FailedUpdate{"1.4.2"});
    service->start();
    // Published by start() itself, as the loop has not run yet.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], (State{"1.4.1", Stage::error, "1.4.2", "install_failed"}));
    advance(60);
    // Updates are on and the signature is good, so only the recorded failure keeps this release
    // from being downloaded.
    requests.answer(release("1.4.2"));
    loop->runUntilIdle();
    EXPECT_EQ(service->state(), (State{"1.4.1", Stage::error, "1.4.2", "install_failed"}));
    EXPECT_EQ(log().back(), "update: 1.4.2 did not install, not trying it again until Kestrilo is opened anew");
    EXPECT_FALSE(fs::exists(root / "updates")) << "nothing was downloaded";
}

TEST_F(UpdateServiceTest, ACopyElsewhereShowsDisabledAndNeverDownloads) {
    const auto service = make(std::nullopt, root / "Downloads" / "Kestrilo.app");
    service->start();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].state, Stage::disabled);
    // A disabled copy still asks when told to. The answer fills in the available version, 1.5.0,
    // while the state stays disabled.
    service->check();
    requests.answer(release("1.5.0"));
    loop->runUntilIdle();
    EXPECT_EQ(service->state(), (State{"1.4.1", Stage::disabled, "1.5.0", std::nullopt}));
    EXPECT_FALSE(fs::exists(root / "updates"));
}

TEST_F(UpdateServiceTest, EachAnswerEndsTheCheckInItsState) {
    struct Case {
        const char* name;
        // Without a value it stands for a request that got no answer.
        std::optional<UpdateService::ManifestAnswer> answer;
        bool automatic;
        State state;
        std::string line;  // the last log line; empty when none is written
    };
    // The 1.9.0 in the failing rows is what the earlier check found. In the row with the bad
    // signature it also shows that the 1.5.0 of the rejected manifest is not taken over, and that
    // the signature is checked even when nothing would be downloaded.
    const Case cases[] = {
        {"offline", std::nullopt, true, {"1.4.1", Stage::error, "1.9.0", "offline"}, "update: offline"},
        {"a server error", UpdateService::ManifestAnswer{500, "x"}, true, {"1.4.1", Stage::error, "1.9.0", "http_500"},
         "update: http_500"},
        {"a body that does not decode", UpdateService::ManifestAnswer{200, "{}"}, true,
         {"1.4.1", Stage::error, "1.9.0", "bad_response"}, "update: bad_response"},
        {"no release", UpdateService::ManifestAnswer{404, R"({"error":"no_release"})"}, true,
         {"1.4.1", Stage::upToDate, std::nullopt, std::nullopt}, ""},
        {"the running version", release("1.4.1"), true, {"1.4.1", Stage::upToDate, std::nullopt, std::nullopt}, ""},
        {"an older version", release("1.3.9"), true, {"1.4.1", Stage::upToDate, std::nullopt, std::nullopt}, ""},
        {"a bad signature with updates off", release("1.5.0", false), false,
         {"1.4.1", Stage::error, "1.9.0", "rejected"}, "update: REJECTED the manifest: signature"},
        {"a newer release with updates off", release("1.5.0"), false,
         {"1.4.1", Stage::available, "1.5.0", std::nullopt}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto service = make();
        // What an earlier check found: a failed check keeps it, a good one clears it.
        autoUpdate = false;
        // With updates off, 1.9.0 is just noted as available, which gives the row a value to keep
        // or to clear without a download.
        service->check();
        requests.answer(release("1.9.0"));
        loop->runUntilIdle();
        ASSERT_EQ(service->state().available, "1.9.0");
        // Drops the traces of that first check, so that the log and `published` hold this row's
        // check alone.
        fs::remove(root / "data" / "diag.log");
        published.clear();

        autoUpdate = c.automatic;
        service->check();
        // check() switches to this state before it returns, while the request is still open.
        EXPECT_EQ(service->state().state, Stage::checking);
        requests.answer(c.answer);
        loop->runUntilIdle();
        EXPECT_EQ(service->state(), c.state);
        ASSERT_GE(published.size(), 2u) << "checking, then the outcome";
        EXPECT_EQ(published.front().state, Stage::checking);
        const auto lines = log();
        if (c.line.empty())
            EXPECT_TRUE(lines.empty()) << lines.back();
        else
            EXPECT_EQ(lines.empty() ? "" : lines.back(), c.line);
    }
}

TEST_F(UpdateServiceTest, AskingWhileACheckRunsUsesThatCheck) {
    const auto service = make(FailedUpdate{"1.5.0"});
    autoUpdate = false;
    service->check();
    // Set while the first check is on its way. The second check() sends no request of its own, yet
    // the wish counts once the answer arrives.
    service->installRequested = true;
    service->check();
    EXPECT_EQ(requests.addresses.size(), 1u);
    requests.answer(release("1.5.0"));
    loop->runUntilIdle();
    // The request made the policy "install", which meets the failed version:
    // without it the release would only be shown as available.
    EXPECT_EQ(service->state(), (State{"1.4.1", Stage::error, "1.5.0", "install_failed"}));
    // Used up by the run that ended. If it stayed set, the next check would install without being
    // asked.
    EXPECT_FALSE(service->installRequested);
    service->check();
    EXPECT_EQ(requests.addresses.size(), 2u) << "the run ended, so a new check runs";
}

// start() is not called, so no scheduled check at 60 s adds to the count. At 299 s the opening is
// ignored, and at 300 s it checks again.
TEST_F(UpdateServiceTest, OpeningTheSettingsChecksAtMostEveryFiveMinutes) {
    const auto service = make();
    service->settingsOpened();
    ASSERT_EQ(requests.addresses.size(), 1u);
    requests.answer(UpdateService::ManifestAnswer{404, R"({"error":"no_release"})"});
    loop->runUntilIdle();
    advance(299);
    service->settingsOpened();
    EXPECT_EQ(requests.addresses.size(), 1u);
    advance(1);
    service->settingsOpened();
    EXPECT_EQ(requests.addresses.size(), 2u);
}

TEST_F(UpdateServiceTest, InstallWaitsWhileAGestureIsHeld) {
    const auto service = make();
    const fs::path staged = root / "updates" / "staging-1.5.0" / "Kestrilo.app";
    fs::create_directories(staged);
    // install() refuses a staging folder that others can enter, so the mode is set here and not
    // left to the umask.
    fs::permissions(staged.parent_path(), fs::perms::owner_all);
    const auto checked = StagedApp::identify(staged);
    ASSERT_TRUE(checked) << checked.error();
    holding = true;
    service->install(*checked);
    // Two retries, at 0.5 s and 1.0 s, both find the gesture still held and put the install off.
    advance(0.5);
    advance(0.5);
    EXPECT_FALSE(fs::exists(staged.parent_path() / "install.sh"));
    EXPECT_TRUE(published.empty());
    // The hold ends; the next retry goes on, and finds updates switched off.
    holding = false;
    autoUpdate = false;
    // Now at 1.4 s, between two retries, so the released hold has no effect yet. The retry at 1.5
    // s acts on it.
    advance(0.4);
    EXPECT_TRUE(published.empty());
    advance(0.1);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].state, Stage::available);
    EXPECT_FALSE(fs::exists(staged.parent_path() / "install.sh"));
}

// What another user could do where they can write to a folder above the
// update's, or where the staged tree is no longer the checked one: the swap
// script is never written, nothing is started, and the page says the update
// failed.
TEST_F(UpdateServiceTest, AStagedTreeNotTheOneCheckedIsRefusedAtTheSwap) {
    const fs::path updates = root / "updates";
    const fs::path staging = updates / "staging-1.5.0";
    // Lies inside the update folder, so the rename stays on one file system and the reset of each
    // row removes it too.
    const fs::path moved = updates / "checked";
    struct Case {
        const char* name;
        std::function<void()> change;  // after the check
        std::string error;
        std::string line;
    };
    // A tree as the unpacking leaves it: an owner-only staging folder, the app in it.
    const auto stage = [](const fs::path& folder) {
        fs::create_directories(folder / "Kestrilo.app" / "Contents" / "MacOS");
        fs::permissions(folder, fs::perms::owner_all);
        testing::writeFile(folder / "Kestrilo.app" / "Contents" / "MacOS" / "Kestrilo", "#!/bin/sh\n");
    };
    // In the first two rows the replacement has the same names, modes and content, so only the
    // identity of the folder or the app can give it away. The modes follow from 0700: group_all
    // makes it 0770, group_write 0720. The last row fails on the folder above, hence unsafe_folder
    // and not bad_bundle.
    const Case cases[] = {
        {"the staging folder moved away and another put in its place",
         [&] {
             fs::rename(staging, moved);
             stage(staging);
         },
         "bad_bundle", "update: REFUSED the staged app: " + staging.string() + " is not the folder that was checked"},
        {"the app moved away and another put in its place",
         [&] {
             fs::rename(staging / "Kestrilo.app", moved);
             // The staging folder is still there and stays the same one; only the app in it is
             // new, so the log names the app.
             stage(staging);
         },
         "bad_bundle",
         "update: REFUSED the staged app: " + (staging / "Kestrilo.app").string() + " is not the app that was checked"},
        {"a link to the checked folder in its place",
         [&] {
             // The link leads to the very folder that was checked, and it is refused all the same
             // for being a link.
             fs::rename(staging, moved);
             fs::create_directory_symlink(moved, staging);
         },
         "bad_bundle", "update: REFUSED the staged app: " + staging.string() + " is a link"},
        {"the staging folder opened to the group",
         [&] { fs::permissions(staging, fs::perms::group_all, fs::perm_options::add); }, "bad_bundle",
         "update: REFUSED the staged app: " + staging.string() + " is open to other users (mode 0770)"},
        {"the home folder made writable by the group",
         [&] { fs::permissions(root.path(), fs::perms::group_write, fs::perm_options::add); }, "unsafe_folder",
         "update: REFUSED " + updates.string() + ": " + root.path().string() + ", above " + updates.string() +
             ", is writable by other users (mode 0720)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the home folder a known mode to start from, which the 0720 of the last row depends
        // on.
        fs::permissions(root.path(), fs::perms::owner_all);
        fs::remove_all(updates);
        fs::remove(root / "data" / "diag.log");
        published.clear();
        stage(staging);
        // Must come before the change: the result carries what was checked over to install(),
        // which compares it with what is there then.
        const auto checked = StagedApp::identify(staging / "Kestrilo.app");
        ASSERT_TRUE(checked) << checked.error();
        c.change();
        const auto service = make();
        service->install(*checked);
        loop->runUntilIdle();
        EXPECT_EQ(service->state().state, Stage::error);
        EXPECT_EQ(service->state().error, c.error);
        // The order counts: first the reason for the refusal, then the error that the page shows.
        EXPECT_EQ(log(), (std::vector<std::string>{c.line, "update: " + c.error}));
        EXPECT_FALSE(fs::exists(staging / "install.sh"));
        // Where the checked folder was moved here, a script written through the link or into the
        // original folder would turn up in this place.
        EXPECT_FALSE(fs::exists(moved / "install.sh"));
    }
    fs::permissions(root.path(), fs::perms::owner_all);
}

// The service lives on its main loop: where the loop checks are on, an
// operation from another thread aborts instead of racing the loop.
TEST_F(UpdateServiceTest, ACheckFromAnotherThreadAbortsWhereLoopsAreChecked) {
    if (!platform::loopChecksOn()) GTEST_SKIP() << "loop checks are compiled out of this build";
    // This style runs the test binary anew for the child instead of only forking, which is the
    // reliable way when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto service = make();
    service->start();
    loop->runUntilIdle();
    // The abort happens in the child process, so the tests after this one still run. The expected
    // text contains the name that the fixture gave its loop.
    EXPECT_DEATH(std::thread([&] { service->check(); }).join(), "RunLoop 'test main': called off its loop thread");
}

}  // namespace
}  // namespace kestrilo
