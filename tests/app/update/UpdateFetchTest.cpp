#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/update/UpdateService.h"
#include "tests/support/CannedHttpServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using testing::CannedHttpServer;
using Reply = CannedHttpServer::Reply;

std::string sha256(const fs::path& file) {
    const auto result = testing::runChild("/usr/bin/sha256sum", {file.string()}, {});
    return result.output.substr(0, 64);
}

class UpdateFetch : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    testing::ScopedEnvironment data{"KESTRILO_DATA", (root / "data").string()};
    fs::path updates = root / "caches" / "Kestrilo" / "updates";
    CannedHttpServer server;
    std::string archive = std::string(1000, 'k') + "end";
    UpdateManifest manifest;

    void SetUp() override {
        testing::writeFile(root / "archive", archive);
        manifest.platform = "mac";
        manifest.version = "1.4.2";
        manifest.file = "Kestrilo-1.4.2-mac.zip";
        manifest.sha256 = sha256(root / "archive");
        manifest.size = static_cast<std::int64_t>(archive.size());
    }
    std::vector<std::string> log() { return testing::diagMessages(root / "data"); }
};

TEST_F(UpdateFetch, TheDownloadTable) {
    CannedHttpServer otherPort;
    const std::string base = server.base();
    const std::string localhost = "http://localhost:" + std::to_string(server.port()) + "/";
    const std::string digestOfShort = [&] {
        testing::writeFile(root / "short", archive.substr(1));
        return sha256(root / "short");
    }();
    struct Case {
        const char* name;
        Reply reply;
        std::optional<UpdateError> error;
        std::string line;  // the one log line; a trailing "..." matches any end
        std::function<void(UpdateManifest&)> change = [](UpdateManifest&) {};
    };
    const Case cases[] = {
        {"ok", {200, archive, {}, {}}, std::nullopt, ""},
        {"an upper-case digest", {200, archive, {}, {}}, std::nullopt, "",
         [](auto& m) {
             for (auto& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"a same-origin redirect", {302, "", {{"Location", "/mirror/a.zip"}}, {}}, std::nullopt, ""},
        {"a redirect to another host", {302, "", {{"Location", localhost + "mirror/a.zip"}}, {}},
         UpdateError::downloadFailed(),
         "update: REFUSED the redirect to " + localhost + "mirror/a.zip, not on " + base},
        {"a redirect to another port", {301, "", {{"Location", otherPort.base() + "mirror/a.zip"}}, {}},
         UpdateError::downloadFailed(),
         "update: REFUSED the redirect to " + otherPort.base() + "mirror/a.zip, not on " + base},
        {"a redirect to another scheme", {307, "", {{"Location", "https://127.0.0.1:" + std::to_string(server.port()) + "/a"}}, {}},
         UpdateError::downloadFailed(),
         "update: REFUSED the redirect to https://127.0.0.1:" + std::to_string(server.port()) + "/a, not on " + base},
        {"a redirect without a place", {302, "", {}, {}}, UpdateError::downloadFailed(),
         "update: REFUSED the redirect to nothing, not on " + base},
        {"404", {404, "missing", {}, {}}, UpdateError::downloadFailed(), "update: download answered 404"},
        {"500", {500, "broken", {}, {}}, UpdateError::downloadFailed(), "update: download answered 500"},
        {"more than announced", {200, archive + archive, {}, {}}, UpdateError::badDownload(),
         "update: BAD DOWNLOAD, ..."},
        {"a body cut short",
         {0, "", {}, "HTTP/1.1 200 OK\r\nContent-Length: 1003\r\nConnection: close\r\n\r\n" + archive.substr(0, 500)},
         UpdateError::downloadFailed(), "update: download failed: ..."},
        {"one byte short", {200, archive.substr(1), {}, {}}, UpdateError::badDownload(),
         "update: BAD DOWNLOAD, 1002 bytes, not 1003"},
        {"a wrong digest", {200, std::string(1003, 'x'), {}, {}}, UpdateError::badDownload(),
         "update: BAD DOWNLOAD, sha256 ..."},
        {"a digest of other bytes", {200, archive, {}, {}}, UpdateError::badDownload(),
         "update: BAD DOWNLOAD, sha256 " + sha256(root / "archive"),
         [&](auto& m) { m.sha256 = digestOfShort; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root / "data" / "diag.log");
        testing::writeFile(updates / "staging-1.4.2" / "Kestrilo.app" / "stale", "from an earlier run");
        server.answer("/downloads/a.zip", c.reply);
        server.answer("/mirror/a.zip", {200, archive, {}, {}});
        UpdateManifest m = manifest;
        c.change(m);
        const auto fetched = UpdateService::fetch(m, base + "downloads/a.zip", base, updates, {});
        EXPECT_FALSE(fs::exists(updates / "staging-1.4.2")) << "the update folder was not cleared";
        const auto lines = log();
        if (!c.error) {
            ASSERT_TRUE(fetched.has_value()) << (lines.empty() ? "" : lines.back());
            EXPECT_EQ(*fetched, updates / "Kestrilo-1.4.2-mac.zip");
            EXPECT_EQ(testing::readFile(*fetched), archive);
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_FALSE(fetched.has_value());
            EXPECT_EQ(fetched.error(), *c.error);
            ASSERT_EQ(lines.size(), 1u);
            if (c.line.ends_with("..."))
                EXPECT_TRUE(lines[0].starts_with(c.line.substr(0, c.line.size() - 3))) << lines[0];
            else
                EXPECT_EQ(lines[0], c.line);
            // Nothing but a complete 200 of the announced size stays.
            if (c.error == UpdateError::downloadFailed()) EXPECT_TRUE(fs::is_empty(updates));
        }
        EXPECT_FALSE(fs::exists(updates / "Kestrilo-1.4.2-mac.zip.part"));
    }
    EXPECT_TRUE(otherPort.requests().empty());
}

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
