/*
 * Turns program files into game records whose icons are PNG data addresses. An icon passes through
 * a fixed chain: the workspace's image is scaled by drawnAtIconSize, encoded as PNG, then written
 * as base64 behind the prefix, and a step that gives nothing ends the chain with nothing. scan
 * searches on a background queue and hops to the main loop for the icons and the completion, while
 * picked does the whole work on the caller's thread.
 */
#include "app/input/Games.h"

#include <png.h>

#include <algorithm>
#include <cmath>

#include "core/shell/GameCatalog.h"
#include "core/store/Locations.h"
#include "platform/runtime/GlobalQueue.h"

namespace kestrilo::Games {

namespace {

constexpr std::string_view kDataAddressPrefix = "data:image/png;base64,";

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes; one or two
// bytes left over are padded with =. For example 4D 61 gives n = 0x4D6100, indexes 19, 22 and 4,
// and so TWE=.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2) n |= bytes[i + 1] << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> encodePNG(const platform::Image& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer this call only works out the size; the second call writes into a buffer of
    // that size and sets size to what it used.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr) || size == 0) {
        png_image_free(&png);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace

std::optional<platform::Image> drawnAtIconSize(const platform::Image& source) {
    if (source.width <= 0 || source.height <= 0) return std::nullopt;
    const auto pixels = static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.height);
    // The sampling below reads rgba unchecked apart from clamping the coordinates, so a buffer
    // shorter than four bytes a pixel must be turned away here.
    if (source.rgba.size() < pixels * 4) return std::nullopt;

    // Bilinear sampling at the centre of each target pixel, over colours
    // weighted by their alpha so that transparent pixels do not darken the edges.
    platform::Image out{iconSize, iconSize, std::vector<std::uint8_t>(iconSize * iconSize * 4)};
    const double scaleX = static_cast<double>(source.width) / iconSize;
    const double scaleY = static_cast<double>(source.height) / iconSize;
    auto at = [&](int x, int y, int channel) {
        x = std::clamp(x, 0, source.width - 1);
        y = std::clamp(y, 0, source.height - 1);
        return static_cast<double>(source.rgba[(static_cast<std::size_t>(y) * source.width + x) * 4 + channel]);
    };
    for (int ty = 0; ty < iconSize; ++ty) {
        const double sy = (ty + 0.5) * scaleY - 0.5;
        // Rounds down, not towards zero, so that fy stays within 0 to 1. A source 32 high has
        // scaleY 0.5, so row 0 gives sy = -0.25, y0 = -1 and fy = 0.75; row -1 is clamped to 0,
        // and both samples come from the first row.
        const int y0 = static_cast<int>(std::floor(sy));
        const double fy = sy - y0;
        for (int tx = 0; tx < iconSize; ++tx) {
            const double sx = (tx + 0.5) * scaleX - 0.5;
            const int x0 = static_cast<int>(std::floor(sx));
            const double fx = sx - x0;
            double sum[4] = {0, 0, 0, 0};
            const int xs[2] = {x0, x0 + 1};
            const int ys[2] = {y0, y0 + 1};
            const double wx[2] = {1 - fx, fx};
            const double wy[2] = {1 - fy, fy};
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 2; ++i) {
                    const double w = wx[i] * wy[j];
                    const double alpha = at(xs[i], ys[j], 3);
                    for (int c = 0; c < 3; ++c) sum[c] += w * at(xs[i], ys[j], c) * alpha;
                    sum[3] += w * alpha;
                }
            }
            std::uint8_t* pixel = &out.rgba[(static_cast<std::size_t>(ty) * iconSize + tx) * 4];
            for (int c = 0; c < 3; ++c) {
                // Dividing by the summed alpha undoes the weighting: half red 255 at alpha 255 and
                // half fully transparent gives red 255 and alpha 128. A sum of zero means nothing
                // visible was sampled, and the colour becomes 0 instead of a division by zero.
                const double value = sum[3] > 0 ? sum[c] / sum[3] : 0;
                pixel[c] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
            }
            pixel[3] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[3]), 0L, 255L));
        }
    }
    return out;
}

std::optional<std::string> icon(platform::Workspace& workspace, const std::string& path) {
    auto image = workspace.iconForFile(path);
    if (!image) return std::nullopt;
    auto bitmap = drawnAtIconSize(*image);
    if (!bitmap) return std::nullopt;
    auto png = encodePNG(*bitmap);
    if (!png) return std::nullopt;
    return std::string(kDataAddressPrefix) + base64(*png);
}

void scan(platform::Workspace& workspace, std::map<std::string, std::string> gamePaths, Completion completion,
          std::shared_ptr<platform::RunLoop> mainLoop) {
    platform::GlobalQueue::get(platform::QualityOfService::userInitiated)
        ->perform([&workspace, gamePaths = std::move(gamePaths), completion = std::move(completion),
                   mainLoop = std::move(mainLoop)]() mutable {
            std::vector<std::filesystem::path> roots = {"/Applications"};
            // The default roots replace /Applications, which serves only when no home folder is
            // known.
            if (auto home = Locations::home()) roots = GameCatalog::defaultRoots(*home);
            std::vector<GameInfo> games = GameCatalog::scan(roots, gamePaths);
            mainLoop->perform([&workspace, games = std::move(games), completion = std::move(completion)]() mutable {
                for (GameInfo& game : games) {
                    // A game without a path is listed all the same, without an icon lookup.
                    if (game.path) game.icon = icon(workspace, *game.path);
                }
                completion(std::move(games));
            });
        });
}

GameInfo picked(platform::Workspace& workspace, const std::filesystem::path& location) {
    GameInfo game;
    game.exe = GameCatalog::executableName(location);
    game.title = GameCatalog::displayName(location);
    game.path = location.string();
    game.icon = icon(workspace, location.string());
    game.known = false;
    return game;
}

}  // namespace kestrilo::Games
