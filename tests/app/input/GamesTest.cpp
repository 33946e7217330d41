/*
 * Checks how games are found, picked and given icons, using a temporary folder as HOME and a
 * simulated desktop. Bundles, plain files and desktop entries are written to that folder, then
 * Games is asked to scan it or to describe one picked location. A scan answers through a callback
 * on the main loop, which the fixture runs on the test thread until the answer arrives. Icons come
 * back as PNG data addresses, so the helpers at the top turn them back into pixels that can be
 * compared with the source.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/input/Games.h"
#include "platform/runtime/ManualClock.h"
#include "platform/sim/SimDesktop.h"
#include "tests/app/input/InputTestSupport.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;

// Each character adds six bits, and a byte leaves as soon as eight are waiting. For "TWFu", T is
// 19 and W is 22, so bits is 19 * 64 + 22 = 1238 with count 12; count drops to 4 and 1238 >> 4
// gives 77, the letter M. Bits left over at the padding are dropped.
std::vector<std::uint8_t> fromBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = value(c);
        EXPECT_GE(v, 0) << "not Base64: " << c;
        // EXPECT_GE records the failure but does not stop the function, so the bad value has to be
        // turned away here before it is cast to unsigned.
        if (v < 0) return {};
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Bits already sent stay in the upper part of the word. The cast to eight bits cuts
            // them off, and the unsigned shift lets them fall out at the top without harm.
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

// The RGBA pixels of a PNG data address, decoded with libpng.
std::optional<platform::Image> decode(const std::optional<std::string>& address) {
    constexpr std::string_view prefix = "data:image/png;base64,";
    if (!address || !address->starts_with(prefix)) return std::nullopt;
    auto bytes = fromBase64(std::string_view(*address).substr(prefix.size()));
    png_image png{};
    // libpng checks the version field and refuses the read if it is not set.
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
    // The format must be chosen before the buffer is sized, because PNG_IMAGE_SIZE depends on it:
    // four bytes per pixel for RGBA.
    png.format = PNG_FORMAT_RGBA;
    platform::Image image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 tells libpng that the rows lie one after another without gaps, which is
    // how rgba is laid out.
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) return std::nullopt;
    return image;
}

// Writes only the property list, which is enough for these tests to have the folder taken as a
// bundle. Without an executable the key is left out altogether rather than written empty.
void makeBundle(const fs::path& at, const std::string& executable = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    if (!executable.empty()) xml += "<key>CFBundleExecutable</key><string>" + executable + "</string>";
    xml += "</dict></plist>\n";
    testing::writeFile(at / "Contents" / "Info.plist", xml);
}

class GamesTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::SimDesktop desktop{platform::SimDesktop::Options{.clock = clock, .trusted = true, .addressOpener = nullptr}};
    std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::create("main", clock);
    testing::TemporaryFolder home;
    // Must stay below home, since its initialiser reads the path of that folder. Members are also
    // destroyed in reverse order, so this one goes before the folder does.
    testing::ScopedEnvironment homeVariable{"HOME", home.path().string()};

    // Runs a scan to its completion, running the main loop on this thread.
    std::vector<GameInfo> scan(std::map<std::string, std::string> gamePaths) {
        std::optional<std::vector<GameInfo>> result;
        int calls = 0;
        bool onMain = false;
        Games::scan(desktop.workspace(), std::move(gamePaths),
                    [&](std::vector<GameInfo> games) {
                        ++calls;
                        // Has to be asked inside the callback, because it tells whether the loop
                        // is running this very code.
                        onMain = mainLoop->isCurrent();
                        result = std::move(games);
                    },
                    mainLoop);
        // The loop is run again on each try, since the answer is delivered on it and would
        // otherwise wait forever. The callback therefore runs on this thread, and the captured
        // locals need no lock.
        EXPECT_TRUE(testing::eventually([&] {
            mainLoop->runUntilIdle();
            return result.has_value();
        }));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(onMain);
        // If the answer did not come in time, an empty list is returned instead of reading an
        // empty optional; the failure is already recorded above.
        return result.value_or(std::vector<GameInfo>{});
    }
};

TEST_F(GamesTest, ScanListsFoundAndAddedGamesWithTheirIcons) {
    const fs::path minecraft = home / "Applications" / "Minecraft.app";
    const fs::path dota = home / "Library/Application Support/Steam/steamapps/common/dota 2 beta/game/dota.app";
    const fs::path mine = home / "games" / "mine.bin";
    makeBundle(minecraft);
    makeBundle(dota);
    testing::writeFile(mine, "x");
    // Only this one icon fails, which shows that one missing picture neither drops its game nor
    // affects the others.
    desktop.apps().failIcon(dota.string());

    auto games = scan({{"Mine", mine.string()}});
    ASSERT_EQ(games.size(), 3u);
    EXPECT_EQ(games[0].exe, "dota2");
    EXPECT_EQ(games[0].path, dota.string());
    EXPECT_EQ(games[0].icon, std::nullopt);  // still listed without an icon
    EXPECT_EQ(games[1].exe, "Minecraft");
    EXPECT_TRUE(games[1].known);
    // The icon is compared with itself because its text is not known in advance; its content is
    // checked by decoding below.
    EXPECT_EQ(games[2], (GameInfo{"Mine", "mine.bin", mine.string(), games[2].icon, false}));
    for (std::size_t i : {1u, 2u}) {
        auto image = decode(games[i].icon);
        ASSERT_TRUE(image) << games[i].exe;
        EXPECT_EQ(image->width, 64);
        EXPECT_EQ(image->height, 64);
        // The middle of the drawn icon is the source's opaque colour.
        auto source = desktop.apps().iconForFile(*games[i].path);
        ASSERT_TRUE(source);
        // Row 32, column 32 of a 64 pixel wide image, at four bytes per pixel: byte 8320. The
        // source is 32 wide, so its middle is row 16, column 16, at byte 2112.
        const std::size_t mid = (32 * 64 + 32) * 4;
        const std::size_t sourceMid = (16 * 32 + 16) * 4;
        for (int c = 0; c < 4; ++c) EXPECT_EQ(image->rgba[mid + c], source->rgba[sourceMid + c]) << c;
        EXPECT_EQ(image->rgba[3], 0);  // the transparent corner stays transparent
    }
}

TEST_F(GamesTest, NothingFoundGivesAnEmptyList) { EXPECT_TRUE(scan({}).empty()); }

TEST_F(GamesTest, AnIconThatCannotBeMadeIsAbsent) {
    desktop.apps().failIcon("/nowhere");
    EXPECT_EQ(Games::icon(desktop.workspace(), "/nowhere"), std::nullopt);
    // A 4 by 4 image needs 64 bytes and gets 10, so it must be refused before any pixel is read
    // past the end.
    EXPECT_EQ(Games::drawnAtIconSize(platform::Image{4, 4, std::vector<std::uint8_t>(10)}), std::nullopt);
    EXPECT_EQ(Games::drawnAtIconSize(platform::Image{0, 0, {}}), std::nullopt);
    // A single pixel is stretched over the full 64 by 64 area, so the first pixel of the result
    // already has its colour unchanged.
    auto drawn = Games::drawnAtIconSize(platform::Image{1, 1, {10, 20, 30, 255}});
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->rgba.size(), 64u * 64u * 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(drawn->rgba.begin(), drawn->rgba.begin() + 4),
              (std::vector<std::uint8_t>{10, 20, 30, 255}));
}

TEST_F(GamesTest, APickedGameTakesItsBundleExecutableOrItsFileName) {
    const fs::path bundle = home / "Picked Game.app";
    makeBundle(bundle, "picked-bin");
    // This file is not made executable, so its name loses the extension for exe. The program in
    // the next test has the same name with execute permission and keeps it.
    const fs::path plain = home / "mygame.bin";
    testing::writeFile(plain, "x");

    GameInfo fromBundle = Games::picked(desktop.workspace(), bundle);
    EXPECT_EQ(fromBundle.exe, "picked-bin");
    EXPECT_EQ(fromBundle.title, "Picked Game");
    EXPECT_EQ(fromBundle.path, bundle.string());
    EXPECT_FALSE(fromBundle.known);

    GameInfo fromFile = Games::picked(desktop.workspace(), plain);
    EXPECT_EQ(fromFile.exe, "mygame");
    EXPECT_EQ(fromFile.title, "mygame.bin");
    EXPECT_FALSE(fromFile.known);
    ASSERT_TRUE(decode(fromFile.icon));
    EXPECT_EQ(decode(fromFile.icon)->width, 64);
}

// On Linux a game is also an executable file or a desktop entry; its name is
// the one the pause rules meet in front (the last component of the running
// process's executable, /proc/PID/exe).
TEST_F(GamesTest, APickedProgramOrDesktopEntryIsNamedAsItsProcessWillBe) {
    const fs::path program = home / "Games" / "mygame.bin";
    testing::writeFile(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    // For a link, exe comes from the target, as the running process would show it, while title and
    // path keep the link's own name and place.
    const fs::path link = home / "bin" / "play";
    fs::create_directories(link.parent_path());
    fs::create_symlink(program, link);
    testing::writeFile(home / "xterm.desktop",
                       "[Desktop Entry]\nType=Application\nName=XTerm\nExec=/usr/bin/xterm -e top\n");
    // The quotes hold a path with a space, so cutting the command at the first space would give
    // the wrong name. The field code after it is not part of the program.
    testing::writeFile(home / "spaced.desktop",
                       "[Desktop Entry]\nType=Application\nName=Lantern Run\nExec=\"/opt/Lantern Run/run game\" %U\n");
    testing::writeFile(home / "bare.desktop", "[Desktop Entry]\nType=Application\nName=Bare\nExec=  bare-game\n");
    // With neither Name nor Exec, exe falls back to the file name without its extension and the
    // title to the whole file name.
    testing::writeFile(home / "noexec.desktop", "[Desktop Entry]\nType=Application\n");
    struct Case {
        fs::path location;
        std::string exe;
        std::string title;
    };
    const Case cases[] = {
        {program, "mygame.bin", "mygame.bin"},
        {link, "mygame.bin", "play"},
        {home / "xterm.desktop", "xterm", "XTerm"},
        {home / "spaced.desktop", "run game", "Lantern Run"},
        {home / "bare.desktop", "bare-game", "Bare"},
        {home / "noexec.desktop", "noexec", "noexec.desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location.string());
        GameInfo game = Games::picked(desktop.workspace(), c.location);
        EXPECT_EQ(game.exe, c.exe);
        EXPECT_EQ(game.title, c.title);
        EXPECT_EQ(game.path, c.location.string());
        EXPECT_FALSE(game.known);
    }
}

}  // namespace
}  // namespace kestrilo
