/*
 * Runs UpdateService::fetch against small HTTP servers on the loopback address and checks each
 * outcome from three sides: the returned path or error, the lines in the diagnostic log, and what
 * is left on disk. The fixture makes a 1003-byte archive and a manifest with its real digest and
 * size, so a case departs from a good download just where it says so. Two tests are tables whose
 * rows share one update folder and one log file, and their loops delete the log before each call.
 * The other tests set up a single server with a single answer.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/update/UpdateService.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/CannedHttpServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ForeignServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using testing::CannedHttpServer;
using Reply = CannedHttpServer::Reply;

std::string sha256(const fs::path& file) {
    const auto result = testing::runChild("/usr/bin/sha256sum", {file.string()}, {});
    // The tool prints 64 hex digits, then the file name, so the first 64 characters are the
    // digest. Output that is empty gives an empty string here, not an exception.
    return result.output.substr(0, 64);
}

class UpdateFetch : public ::testing::Test {
protected:
    // Declared first because the members below take their paths from it. Members are built in this
    // order and destroyed in reverse, so the environment guards are gone before the folder is.
    testing::TemporaryFolder root;
    testing::ScopedEnvironment home{"HOME", root.path().string()};
    // log() reads from this same folder, so the two paths have to change together.
    testing::ScopedEnvironment data{"KESTRILO_DATA", (root / "data").string()};
    fs::path updates = root / "caches" / "Kestrilo" / "updates";
    CannedHttpServer server;
    // 1003 bytes, the number that the expected log lines spell out. Another length has to be
    // carried over to those lines and to the raw Content-Length headers.
    std::string archive = std::string(1000, 'k') + "end";
    UpdateManifest manifest;

    void SetUp() override {
        testing::writeFile(root / "archive", archive);
        manifest.platform = "mac";
        manifest.version = "1.4.2";
        manifest.file = "Kestrilo-1.4.2-mac.zip";
        // The archive must be on disk by now, since the digest is taken from the file and not from
        // the string.
        manifest.sha256 = sha256(root / "archive");
        manifest.size = static_cast<std::int64_t>(archive.size());
    }
    std::vector<std::string> log() { return testing::diagMessages(root / "data"); }
};

TEST_F(UpdateFetch, TheDownloadTableAgainstTheAccountService) {
    testing::AccountServiceProcess service(std::nullopt, root / "releases");
    testing::writeFile(root / "releases" / "Kestrilo-1.4.2-mac.zip", archive);
    testing::writeFile(root / "releases" / "Other.zip", std::string(1003, 'x'));
    const std::string base = service.url() + "/";
    const std::string address = base + "downloads/Kestrilo-1.4.2-mac.zip";
    const std::string localhost = "http://localhost:" + std::to_string(service.port()) + "/";
    CannedHttpServer otherPort;
    // With its defaults a row fetches the archive with the unchanged manifest. A row sets `change`
    // or `from` just to depart from that.
    struct Case {
        const char* name;
        std::string knob;  // a rule for the archive's path; empty: the service as it is
        std::optional<UpdateError> error;
        std::string line;  // the one log line; a trailing "..." matches any end
        std::function<void(UpdateManifest&)> change = [](UpdateManifest&) {};
        std::string from = "downloads/Kestrilo-1.4.2-mac.zip";
    };
    // The target goes into the JSON unescaped, here and in reply() below, so it must hold no
    // quotes or backslashes.
    auto redirect = [](int status, const std::string& to) {
        return R"({"path":"/downloads/Kestrilo-1.4.2-mac.zip","status":)" + std::to_string(status) +
               R"(,"headers":{"Location":")" + to + R"("},"body":"","times":1})";
    };
    auto reply = [](int status, const std::string& body) {
        return R"({"path":"/downloads/Kestrilo-1.4.2-mac.zip","status":)" + std::to_string(status) + R"(,"body":")" +
               body + R"("})";
    };
    // Each bad row breaks one thing. The localhost row keeps the port and changes the host name,
    // and the https row keeps host and port and changes the scheme; both count as another origin.
    // Dropping the first byte leaves 1002 of 1003, which the size tells. Other.zip is exactly 1003
    // bytes of other content, so it passes on size and the digest has to catch it.
    const Case cases[] = {
        {"ok", "", std::nullopt, ""},
        {"an upper-case digest", "", std::nullopt, "",
         [](auto& m) {
             // The cast to unsigned char is needed because std::toupper is undefined for negative
             // values, which a plain char can hold.
             for (auto& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"a same-origin redirect", "", std::nullopt, "", [](UpdateManifest&) {}, "downloads/moved.zip"},
        {"a redirect to another host", redirect(302, localhost + "downloads/Kestrilo-1.4.2-mac.zip"),
         UpdateError::downloadFailed(),
         "update: REFUSED the redirect to " + localhost + "downloads/Kestrilo-1.4.2-mac.zip, not on " + base},
        {"a redirect to another port", redirect(301, otherPort.base() + "a.zip"), UpdateError::downloadFailed(),
         "update: REFUSED the redirect to " + otherPort.base() + "a.zip, not on " + base},
        {"a redirect to another scheme",
         redirect(307, "https://127.0.0.1:" + std::to_string(service.port()) + "/downloads/Kestrilo-1.4.2-mac.zip"),
         UpdateError::downloadFailed(),
         "update: REFUSED the redirect to https://127.0.0.1:" + std::to_string(service.port()) +
             "/downloads/Kestrilo-1.4.2-mac.zip, not on " + base},
        {"404", "", UpdateError::downloadFailed(), "update: download answered 404", [](UpdateManifest&) {},
         "downloads/missing.zip"},
        {"500", reply(500, "broken"), UpdateError::downloadFailed(), "update: download answered 500"},
        {"more than announced", reply(200, archive + archive), UpdateError::badDownload(), "update: BAD DOWNLOAD, ..."},
        {"one byte short", reply(200, archive.substr(1)), UpdateError::badDownload(),
         "update: BAD DOWNLOAD, 1002 bytes, not 1003"},
        {"a wrong digest", "", UpdateError::badDownload(), "update: BAD DOWNLOAD, sha256 ...", [](UpdateManifest&) {},
         "downloads/Other.zip"},
        {"no answer in time", R"({"path":"/downloads/Kestrilo-1.4.2-mac.zip","hang":true})",
         UpdateError::downloadFailed(), "update: download failed: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearKnobs();
        // This rule is for moved.zip, not for the archive's path, so it cannot go in the row's
        // knob. Its Location is a path without a host, which stays on the service's origin.
        if (std::string(c.name) == "a same-origin redirect")
            service.knob(R"({"path":"/downloads/moved.zip","status":302,"headers":{"Location":"/downloads/Kestrilo-1.4.2-mac.zip"},"body":""})");
        if (!c.knob.empty()) service.knob(c.knob);
        // The log would otherwise carry over from the row before, and the count of exactly one
        // line would fail.
        fs::remove(root / "data" / "diag.log");
        // Leftovers of an earlier run, put there for every row, so that the clearing is checked
        // for failed downloads as well as for good ones.
        testing::writeFile(updates / "staging-1.4.2" / "Kestrilo.app" / "stale", "from an earlier run");
        UpdateManifest m = manifest;
        c.change(m);
        UpdateDownload::Limits limits;
        // Keeps the row whose server hangs down to about a second.
        limits.stalled = std::chrono::seconds(1);
        const auto fetched = UpdateService::fetch(m, base + c.from, base, updates, limits);
        EXPECT_FALSE(fs::exists(updates / "staging-1.4.2")) << "the update folder was not cleared";
        const auto lines = log();
        if (!c.error) {
            // Must be an ASSERT: the lines below dereference the result, which is undefined when
            // it holds an error. It also ends the whole table, not just this row.
            ASSERT_TRUE(fetched.has_value()) << (lines.empty() ? "" : lines.back());
            EXPECT_EQ(*fetched, updates / "Kestrilo-1.4.2-mac.zip");
            EXPECT_EQ(testing::readFile(*fetched), archive);
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_FALSE(fetched.has_value());
            EXPECT_EQ(fetched.error(), *c.error);
            ASSERT_EQ(lines.size(), 1u);
            // The three dots are cut off and the rest compared as a prefix, for lines whose end
            // varies, such as a transport's own error text.
            if (c.line.ends_with("..."))
                EXPECT_TRUE(lines[0].starts_with(c.line.substr(0, c.line.size() - 3))) << lines[0];
            else
                EXPECT_EQ(lines[0], c.line);
            // Nothing but a complete 200 of the announced size stays.
            if (c.error == UpdateError::downloadFailed()) EXPECT_TRUE(fs::is_empty(updates));
        }
        // Checked for good and bad rows alike: the partial file is either renamed or removed.
        EXPECT_FALSE(fs::exists(updates / "Kestrilo-1.4.2-mac.zip.part"));
    }
    // The redirect to this server was refused before a request went out, not after its answer
    // came.
    EXPECT_TRUE(otherPort.requests().empty());
}

// Where another user could move the update folder or a folder above it away
// and put theirs in its place, nothing is asked for, nothing is removed or
// made there, and the log names the folder and why.
TEST_F(UpdateFetch, AnUpdateFolderOthersCouldMoveAwayIsRefusedBeforeAnythingIsDownloaded) {
    // The server would answer with the right archive, so a missing request can come only from the
    // refusal.
    server.answer("/a.zip", {200, archive, {}, {}});
    const fs::path caches = root / "caches";
    const std::string refused = "update: REFUSED " + updates.string() + ": ";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"the cache folder writable by the group",
         [&] {
             fs::create_directories(caches);
             // The default is to replace the mode, so 0700 with 0070 gives the 0770 in the
             // expected line. The row below gets 0707 the same way.
             fs::permissions(caches, fs::perms::owner_all | fs::perms::group_all);
         },
         caches.string() + ", above " + updates.string() + ", is writable by other users (mode 0770)"},
        {"the home folder writable by others",
         [&] {
             fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_all);
         },
         root.path().string() + ", above " + updates.string() + ", is writable by other users (mode 0707)"},
        {"the cache folder a link",
         [&] {
             fs::create_directories(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", caches);
         },
         caches.string() + ", above " + updates.string() + ", is a link"},
        {"the update folder a link",
         [&] {
             fs::create_directories(root / "elsewhere");
             // Makes the folders above as real ones, so the link is the last part of the path and
             // the expected reason has no "above" in it.
             fs::create_directories(updates.parent_path());
             fs::create_directory_symlink(root / "elsewhere", updates);
         },
         updates.string() + " is a link"},
        {"the cache folder another user's",
         [&] {
             fs::create_directories(caches);
             // A failed ASSERT leaves just this lambda; the loop still goes on to the fetch.
             ASSERT_EQ(::chown(caches.c_str(), 65534, 65534), 0);
         },
         caches.string() + ", above " + updates.string() + ", belongs to user 65534", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
        // Undoes the row that opened the home folder. Were it left at 0707, the later rows would
        // be refused for that and not for their own reason.
        fs::permissions(root.path(), fs::perms::owner_all);
        // Where this is a link, the link itself is removed and not the folder it leads to, which
        // the next line deletes.
        fs::remove_all(caches);
        fs::remove_all(root / "elsewhere");
        fs::remove(root / "data" / "diag.log");
        c.make();
        // Written after the links are made, so in the link rows this file can be reached through
        // the cache or update path, and clearing that followed the link would delete it.
        testing::writeFile(root / "elsewhere" / "kept", "not the program's to clear");
        const auto fetched = UpdateService::fetch(manifest, server.base() + "a.zip", server.base(), updates, {});
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error(), UpdateError::unsafeFolder());
        EXPECT_EQ(log(), std::vector<std::string>{refused + c.reason});
        EXPECT_FALSE(fs::exists(updates / manifest.file));
        EXPECT_TRUE(fs::exists(root / "elsewhere" / "kept")) << "what lies behind a link is left alone";
    }
    fs::permissions(root.path(), fs::perms::owner_all);
    // The text after << is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(server.requests().empty()) << server.requests().front();
}

// Another user's program that holds the service's loopback port is asked
// for nothing: no download, and the log says whose the server is.
TEST_F(UpdateFetch, AServerOfAnotherUserOnTheLoopbackAddressIsAskedNothing) {
    if (!testing::ForeignServer::possible()) GTEST_SKIP() << "only root can serve as another user";
    // The answer is a complete one with the right 1003 bytes, so nothing in the content could
    // cause the failure. Only the owner of the server differs.
    testing::ForeignServer theirs("HTTP/1.1 200 OK\r\nContent-Length: 1003\r\nConnection: close\r\n\r\n" + archive);
    ASSERT_NE(theirs.port(), 0);
    const auto fetched =
        UpdateService::fetch(manifest, theirs.base() + "downloads/Kestrilo-1.4.2-mac.zip", theirs.base(), updates, {});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), UpdateError::downloadFailed());
    EXPECT_EQ(log(), std::vector<std::string>{"update: REFUSED the server at 127.0.0.1:" + std::to_string(theirs.port()) +
                                              ": it belongs to uid 65534"});
    // is_empty throws for a missing folder, so this also shows that the folder was made before the
    // server was refused.
    EXPECT_TRUE(fs::is_empty(updates));
    EXPECT_EQ(theirs.received(), "");
}

// 500 of 1003 bytes arrive before the connection closes. The transfer itself fails, hence
// downloadFailed, while a complete answer of the wrong size is a badDownload.
TEST_F(UpdateFetch, ABodyCutShortFails) {
    // A server that announces more than it sends, then closes.
    server.answer("/a.zip",
                  {0, "", {}, "HTTP/1.1 200 OK\r\nContent-Length: 1003\r\nConnection: close\r\n\r\n" + archive.substr(0, 500)});
    const auto fetched = UpdateService::fetch(manifest, server.base() + "a.zip", server.base(), updates, {});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), UpdateError::downloadFailed());
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("update: download failed: ")) << lines[0];
    EXPECT_TRUE(fs::is_empty(updates));
}

// The body is 1003 + 1048576 bytes, long enough to be stopped on the way. How many bytes have come
// in by then depends on how they arrive, so only the end of the line is compared.
TEST_F(UpdateFetch, MoreThanAnnouncedIsStoppedAtTheFirstReportPastIt) {
    server.answer("/a.zip", {200, archive + std::string(1 << 20, 'x'), {}, {}});
    const auto fetched = UpdateService::fetch(manifest, server.base() + "a.zip", server.base(), updates, {});
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), UpdateError::badDownload());
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" bytes and counting, not 1003; stopped")) << lines[0];
    EXPECT_FALSE(fs::exists(updates / "Kestrilo-1.4.2-mac.zip"));
}

}  // namespace
}  // namespace kestrilo
