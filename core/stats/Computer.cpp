/*
 * Gives this computer a lasting id and a readable name for the statistics. current reads the
 * machine information file and the host name, lets nameFrom choose between them, and takes the id
 * from idIn. idIn reuses the id stored in the given directory, and only when there is no usable
 * one makes a new one with randomId and saves it. Failures do not reach the caller: a failed save
 * is logged, and each missing source has a fallback.
 */
#include "core/stats/Computer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"
#include "core/text/Text.h"

namespace kestrilo {
namespace {

constexpr std::string_view kLocalSuffix = ".local";
constexpr std::string_view kFallbackName = "Mac";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Fills `bytes` from the kernel's random source: getrandom, or /dev/urandom
// where that call is missing.
bool fillRandom(std::array<unsigned char, 16>& bytes) {
    std::size_t filled = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from where the last call stopped.
    while (filled < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled == bytes.size()) return true;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Starts again from the first byte, overwriting whatever getrandom had delivered.
    filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return filled == bytes.size();
}

// One shell-style value: unquoted text, "double quoted" with backslash
// escapes, 'single quoted' as written; an unquoted blank or "#" ends it.
std::string shellValue(std::string_view raw) {
    // Pieces that touch are joined, as in a shell: a'b c'd gives "ab cd". A quote that is not
    // closed runs to the end of the text.
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '"') {
            for (++i; i < raw.size() && raw[i] != '"'; ++i) {
                // Within double quotes a backslash is dropped only before a double quote,
                // backslash, backtick or dollar sign; before anything else it stays in the value,
                // so "a\nb" keeps both the backslash and the n.
                if (raw[i] == '\\' && i + 1 < raw.size() && std::string_view("\"\\`$").find(raw[i + 1]) != std::string_view::npos)
                    ++i;
                out += raw[i];
            }
        } else if (c == '\'') {
            for (++i; i < raw.size() && raw[i] != '\''; ++i) out += raw[i];
        } else if (c == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
        } else if (c == ' ' || c == '\t' || c == '#') {
            break;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Checks only the shape, 8-4-4-4-12 hex digits with dashes between, in either case; the version
// and variant digits are not looked at.
bool Computer::isUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

std::string Computer::randomId() {
    std::array<unsigned char, 16> b{};
    if (!fillRandom(b)) {
        // No random source at all: the id still has to be unlikely to repeat
        // across computers, so take what varies (time, process, address).
        std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        // The shift binds tighter than the exclusive or, so the process number goes into the upper
        // half of the seed before the three values are mixed.
        seed ^= static_cast<std::uint64_t>(::getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&b);
        for (auto& byte : b) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            // The low bits of a generator of this kind repeat after short periods, so each byte is
            // taken from the top.
            byte = static_cast<unsigned char>(seed >> 56);
        }
    }
    // Both lines keep the random low bits and overwrite the high ones: 0xAB becomes 0x4B in byte
    // 6, and 0xC5 becomes 0x85 in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

// A file that is unreadable, is not a JSON object or has no well-formed "id" counts as having
// none, and its content is replaced. The new id is returned even when it could not be saved; the
// next call then makes a different one.
std::string Computer::idIn(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / fileName;
    if (auto text = FileSystem::readFile(file)) {
        if (auto tree = json::parse(*text); tree && tree->isObject()) {
            const json::Value* id = tree->find("id");
            if (const std::string* value = id ? id->asString() : nullptr; value && isUuid(*value))
                return text::lowercased(*value);
        }
    }
    std::string id = randomId();
    auto failed = [](std::string_view description) {
        Diag::log([&] { return fmt::format("stats: SAVE COMPUTER ID FAILED {}", description); });
    };
    if (auto created = FileSystem::createDirectories(directory); !created) {
        failed(created.error().message);
        return id;
    }
    auto encoded = json::write(json::makeObject({{"id", id}}), json::Layout::Pretty);
    if (!encoded) {
        failed(encoded.error().message);
        return id;
    }
    FileSystem::removeLeftoverTemporariesOf(file);
    if (auto written = FileSystem::writeAtomically(file, *encoded); !written) failed(written.error().message);
    return id;
}

// The localized name wins if anything is left after trimming; only the host name loses a ".local"
// ending, so "Studio.LOCAL" gives "Studio". A host name of just ".local" becomes empty and ends at
// the fallback.
std::string Computer::nameFrom(const std::optional<std::string>& localizedName, std::string_view hostName) {
    constexpr auto set = text::Whitespace::WhitespaceAndLineEnds;
    std::string_view name = localizedName ? text::trimmed(*localizedName, set) : std::string_view();
    if (name.empty()) {
        name = text::trimmed(hostName, set);
        if (name.size() >= kLocalSuffix.size() &&
            text::equalsIgnoringCase(name.substr(name.size() - kLocalSuffix.size()), kLocalSuffix))
            name.remove_suffix(kLocalSuffix.size());
    }
    if (name.empty()) name = kFallbackName;
    // Trimmed once more because the cut may fall right after a blank inside the name.
    return std::string(text::trimmed(text::prefixOfWholeCharacters(name, maxNameLength), set));
}

std::optional<std::string> Computer::prettyHostName(std::string_view machineInfo) {
    std::optional<std::string> found;
    for (std::string_view line : text::split(machineInfo, "\n")) {
        line = text::trimmed(line, text::Whitespace::WhitespaceAndLineEnds);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (text::trimmed(line.substr(0, equals)) != "PRETTY_HOSTNAME") continue;
        // There is no early return, so the last assignment in the file wins. Only the first "="
        // splits the line; later ones belong to the value. An empty value is returned as an empty
        // string, which nameFrom treats like a missing name.
        found = shellValue(text::trimmed(line.substr(equals + 1)));
    }
    return found;
}

Computer Computer::current(const std::filesystem::path& directory, const std::filesystem::path& machineInfo) {
    std::optional<std::string> pretty;
    if (auto text = FileSystem::readFile(machineInfo)) pretty = prettyHostName(*text);
    std::array<char, HOST_NAME_MAX + 1> host{};
    std::string_view hostName;
    // The array starts zeroed and its last byte is withheld from the call, so the text is
    // terminated even if the name was cut. On failure hostName stays empty.
    if (::gethostname(host.data(), host.size() - 1) == 0) hostName = host.data();
    return Computer{idIn(directory), nameFrom(pretty, hostName)};
}

}  // namespace kestrilo
