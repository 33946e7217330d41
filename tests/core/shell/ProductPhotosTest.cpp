// Which page paths are photos, where each is read from, and the copy of the
// app's photos into the data folder at start-up.
#include "core/shell/ProductPhotos.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ProductPhotos::Source;
using testing::TemporaryFolder;

TEST(ProductPhotos, SourceOfAPagePath) {
    const std::filesystem::path data = "/home/u/.local/share/Kestrilo";
    // A path counts as a photo path only with the slash after "photos", so photosx is served like
    // any other file. Below that folder a name of small letters, digits and dashes ending in .png
    // leads to the data folder. Other names are not found, rather than being looked for in
    // wwwroot.
    const std::pair<const char*, Source> cases[] = {
        {"index.html", Source::wwwroot()},
        {"assets/app.js", Source::wwwroot()},
        {"assets/photosx/a.png", Source::wwwroot()},
        {"assets/photos/mx-master-3s.png", Source::dataFolder(data / "photos" / "mx-master-3s.png")},
        {"assets/photos/g502.png", Source::dataFolder(data / "photos" / "g502.png")},
        {"assets/photos/MX.png", Source::notFound()},
        {"assets/photos/mx_master.png", Source::notFound()},
        {"assets/photos/mx master.png", Source::notFound()},
        {"assets/photos/sub/a.png", Source::notFound()},
        {"assets/photos/a.jpg", Source::notFound()},
        {"assets/photos/a.PNG", Source::notFound()},
        {"assets/photos/.png", Source::notFound()},
        {"assets/photos/", Source::notFound()},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(ProductPhotos::source(path, data), expected) << path;
}

TEST(ProductPhotos, MigrationListsMissingPhotosInOrder) {
    // The first list is what the app brings, the second what the data folder already has. Here
    // b.png is present, d.jpg and e.PNG don't count as photos, and the remaining two come back
    // sorted.
    EXPECT_EQ(ProductPhotos::migration({"c.png", "a.png", "b.png", "d.jpg", "e.PNG"}, {"b.png"}),
              (std::vector<std::string>{"a.png", "c.png"}));
    EXPECT_TRUE(ProductPhotos::migration({"a.png"}, {"a.png"}).empty());
    EXPECT_TRUE(ProductPhotos::migration({}, {}).empty());
}

class ProductPhotosMigrate : public ::testing::Test {
protected:
    // Members are built in the order they are declared, and the three below take their paths from
    // root, so it has to stay first.
    TemporaryFolder root;
    // This and data are only paths: neither folder exists until a test writes into it, which the
    // test of a missing source folder needs.
    std::filesystem::path wwwroot = root / "wwwroot";
    std::filesystem::path data = root / "data";
    // The log has a folder apart from data, so it still works in the test that puts a file where
    // the data folder should be.
    testing::ScopedEnvironment logFolder{"KESTRILO_DATA", (root / "log").string()};

    std::vector<std::string> log() { return testing::diagMessages(root / "log"); }
};

TEST_F(ProductPhotosMigrate, CopiesOnlyWhatIsMissingAndNeverReplaces) {
    testing::writeFile(wwwroot / "assets/photos/a.png", "new a");
    testing::writeFile(wwwroot / "assets/photos/b.png", "new b");
    testing::writeFile(wwwroot / "assets/photos/c.jpg", "c");
    // The content differs from the app's b.png, so replacing the file would show.
    testing::writeFile(data / "photos/b.png", "old b");

    ProductPhotos::migrate(wwwroot, data);
    EXPECT_EQ(testing::readFile(data / "photos/a.png"), "new a");
    EXPECT_EQ(testing::readFile(data / "photos/b.png"), "old b");
    EXPECT_FALSE(std::filesystem::exists(data / "photos/c.jpg"));
    // The second number counts the photos that were missing, not those the app has: b.png was
    // already there and c.jpg is no photo, which leaves one.
    EXPECT_EQ(log(), std::vector<std::string>{"photos: copied 1 of 1 to " + (data / "photos").string()});

    ProductPhotos::migrate(wwwroot, data);
    // Still the one line from the first run: with nothing to copy, a second run logs nothing.
    EXPECT_EQ(log().size(), 1u);
    // Nothing but the photos themselves is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data / "photos")) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(ProductPhotosMigrate, MissingSourceFolderCopiesNothingAndLogsNothing) {
    ProductPhotos::migrate(wwwroot, data);
    // The target folder is not even made when there is nothing to put in it.
    EXPECT_FALSE(std::filesystem::exists(data / "photos"));
    EXPECT_TRUE(log().empty());
}

TEST_F(ProductPhotosMigrate, AFailedCopyIsLoggedAndTheRestGoesOn) {
    testing::writeFile(wwwroot / "assets/photos/a.png", "a");
    // It sorts between a.png and c.png, so a copy that stopped at the first failure would leave
    // c.png out.
    std::filesystem::create_directories(wwwroot / "assets/photos/b.png");  // a folder cannot be read
    testing::writeFile(wwwroot / "assets/photos/c.png", "c");

    ProductPhotos::migrate(wwwroot, data);
    EXPECT_EQ(testing::readFile(data / "photos/a.png"), "a");
    EXPECT_EQ(testing::readFile(data / "photos/c.png"), "c");
    EXPECT_FALSE(std::filesystem::exists(data / "photos/b.png"));
    const auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("photos: COPY FAILED b.png: ")) << lines[0];
    // The failed photo still counts among the three, and the summary comes after the failure's own
    // line.
    EXPECT_EQ(lines[1], "photos: copied 2 of 3 to " + (data / "photos").string());
}

TEST_F(ProductPhotosMigrate, ATargetFolderThatCannotBeMadeIsLogged) {
    testing::writeFile(wwwroot / "assets/photos/a.png", "a");
    // With a plain file at this path, the photos folder below it can't be created.
    testing::writeFile(data, "a file where the data folder should be");
    ProductPhotos::migrate(wwwroot, data);
    const auto lines = log();
    // The failure is the only line, so no summary of copied photos follows it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("photos: COPY FAILED ")) << lines[0];
}

}  // namespace
}  // namespace kestrilo
