// The page folder's gate: which addresses are served, from where, with what
// headers, and which are refused.
#include "app/shell/SchemeHandler.h"

#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using testing::TemporaryFolder;
using testing::writeFile;

// Feeds addresses to a handler over a small page folder on disk and checks the whole response that
// comes back. The fixture lays out three places inside one temporary folder: the page's root, a
// data folder that also holds a photo, and a file just above the root that must stay out of reach.
// A test hands an address and the data folder to `answer`, which gives either a response, with
// status 404 for what it refuses, or an error when the address itself cannot be read. The expected
// bodies are the bytes written in SetUp, so the two must change together.
class SchemeHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(root / "index.html", "<!doctype html>");
        writeFile(root / "assets/app.js", "export {}");
        writeFile(root / "assets/DATA.JSON", "{}");
        writeFile(root / "assets/notes.md", "# notes");
        writeFile(root / "assets/photos/mx-master.png", "app photo");
        writeFile(root / "assets/photos/lift.png", "app lift");
        writeFile(root / "assets/photos/Upper.png", "upper");
        writeFile(root / "assets/photos/under_score.png", "under");
        writeFile(root / "assets/photos/with space.png", "space");
        writeFile(root / "assets/photos/sub/a.png", "sub");
        // The same name as one of the app's own photos but other bytes, so the body tells which
        // folder was served; the data folder's copy is expected to win.
        writeFile(data / "photos/lift.png", "data lift");
        // One level above the root, so a single `..` that got through would find a real file.
        // Without it the climbing rows would get their 404 from a file that is merely missing.
        writeFile(outside / "secret.txt", "outside the root");
    }

    // The order of these members matters: the three paths are built from `folder`, and `handler`
    // from `root`. All of it happens before SetUp, so the handler gets its root before the files
    // are written.
    TemporaryFolder folder;
    std::filesystem::path root = folder / "wwwroot";
    std::filesystem::path data = folder / "data";
    std::filesystem::path outside = folder.path();
    SchemeHandler handler{root};
};

TEST_F(SchemeHandlerTest, AnswersByPathAlone) {
    struct Case {
        const char* url;
        int status;
        const char* body;
        const char* type;
    };
    // What counts is where the decoded path ends. `%61pp.js` becomes app.js, and an encoded `..`
    // climbs like a plain one. `wwwroot-not/../../wwwroot/index.html` leaves the root but comes
    // back into it, so it is served.
    const Case cases[] = {
        {"kestrilo://app/index.html", 200, "<!doctype html>", "text/html; charset=utf-8"},
        {"kestrilo://app", 200, "<!doctype html>", "text/html; charset=utf-8"},
        {"kestrilo://app/", 200, "<!doctype html>", "text/html; charset=utf-8"},
        {"kestrilo://elsewhere/assets/app.js?v=2#top", 200, "export {}", "text/javascript; charset=utf-8"},
        {"kestrilo://app/assets/%61pp.js", 200, "export {}", "text/javascript; charset=utf-8"},
        {"kestrilo://app/assets/DATA.JSON", 200, "{}", "application/json; charset=utf-8"},
        {"kestrilo://app/assets/notes.md", 200, "# notes", "application/octet-stream"},
        {"kestrilo://app/assets/./app.js", 200, "export {}", "text/javascript; charset=utf-8"},
        {"kestrilo://app/assets/photos/mx-master.png", 200, "app photo", "image/png"},
        {"kestrilo://app/assets/photos/lift.png", 200, "data lift", "image/png"},
        // Climbing out of the root, plainly or encoded.
        {"kestrilo://app/../secret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/assets/../../secret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/%2e%2e/secret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/assets%2f..%2f..%2fsecret.txt", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/..", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/wwwroot-not/../../wwwroot/index.html", 200, "<!doctype html>", "text/html; charset=utf-8"},
        {"kestrilo://app/index.html%00.png", 404, "Not found", "text/plain; charset=utf-8"},
        // Refused photo names, even where such files exist.
        {"kestrilo://app/assets/photos/Upper.png", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/assets/photos/under_score.png", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/assets/photos/with%20space.png", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/assets/photos/sub/a.png", 404, "Not found", "text/plain; charset=utf-8"},
        // Folders and missing files.
        {"kestrilo://app/assets", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/assets/", 404, "Not found", "text/plain; charset=utf-8"},
        {"kestrilo://app/missing.css", 404, "Not found", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        auto r = handler.answer(std::string(c.url), data);
        // A refusal is a response too, so the 404 rows must also hold a value here, and the lines
        // below dereference it.
        ASSERT_TRUE(r) << c.url;
        EXPECT_EQ(r->status, c.status) << c.url;
        EXPECT_EQ(r->body, c.body) << c.url;
        // The response carries the address as it was asked for, with its query, fragment and
        // escapes.
        EXPECT_EQ(r->url, c.url);
        EXPECT_EQ(r->httpVersion, "HTTP/1.1");
        // The headers are read by position below, so their number is settled first; their order is
        // part of what is expected.
        ASSERT_EQ(r->headers.size(), 3u) << c.url;
        EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type})) << c.url;
        EXPECT_EQ(r->headers[1], (std::pair<std::string, std::string>{"Content-Length", std::to_string(r->body.size())}));
        EXPECT_EQ(r->headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
    }
}

// An unreadable address gives an error instead of a 404: none at all, an escape with digits that
// are not hexadecimal, one cut short after a single digit, and a text without a scheme.
TEST_F(SchemeHandlerTest, NoAddressOrABrokenOneFailsTheTask) {
    EXPECT_EQ(handler.answer(std::nullopt, data).error().message, SchemeHandler::badURL);
    EXPECT_EQ(handler.answer(std::string("kestrilo://app/a%zz"), data).error().message, SchemeHandler::badURL);
    EXPECT_EQ(handler.answer(std::string("kestrilo://app/a%2"), data).error().message, SchemeHandler::badURL);
    EXPECT_EQ(handler.answer(std::string("no scheme"), data).error().message, SchemeHandler::badURL);
}

TEST_F(SchemeHandlerTest, AMissingRootServesNothing) {
    SchemeHandler none{folder / "absent"};
    EXPECT_EQ(none.answer(std::string(SchemeHandler::start), data)->status, 404);
    // An empty root must not turn the address's path into one from the top of the file system.
    SchemeHandler unset{std::filesystem::path()};
    EXPECT_EQ(unset.answer(std::string("kestrilo://app/etc/passwd"), data)->status, 404);
}

TEST_F(SchemeHandlerTest, ARootGivenWithDotsOrATrailingSlashIsStandardized) {
    SchemeHandler dotted{folder / "wwwroot/assets/../"};
    // Paths are compared element by element, so a trailing slash left on the handler's root would
    // already make it differ from `root`.
    EXPECT_EQ(dotted.rootFolder(), root);
    EXPECT_EQ(dotted.answer(std::string("kestrilo://app/assets/app.js"), data)->status, 200);
    // Resolves to wwwroot2 beside the root, a folder whose path begins with the root's own text
    // yet lies outside it.
    EXPECT_EQ(dotted.answer(std::string("kestrilo://app/../wwwroot2/x"), data)->status, 404);
}

}  // namespace
}  // namespace kestrilo
