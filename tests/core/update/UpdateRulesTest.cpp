/*
 * Pins the small decision rules around updating: which version is newer, which one failed before,
 * whether this copy may install, when to check and when a leftover may go. The rules get
 * arguments, environment and times as parameters, so the cases need no waiting and no real
 * installation. The exception is HOME, which the tests of the installed paths set first. Error
 * code words and strict Base64 are covered here as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/update/AppVersion.h"
#include "core/update/Base64.h"
#include "core/update/FailedUpdate.h"
#include "core/update/UpdateError.h"
#include "core/update/UpdatePolicy.h"
#include "core/update/UpdateSchedule.h"
#include "core/update/UpdateSwap.h"
#include "tests/support/ScopedEnvironment.h"

namespace kestrilo {
namespace {

using testing::ScopedEnvironment;

TEST(AppVersionTest, OrdersDottedNumbers) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Missing numbers count as zero, so 1.2.0 and 1.2 are equal and neither is newer. If either
    // side cannot be read, the answer is false, as for 2 against an empty text. A sign is allowed:
    // -0.1 reads as 0 and 1, which beats 0. 9223372036854775807 is the largest 64-bit value; one
    // more is unreadable.
    const Case cases[] = {
        {"1.10", "1.9", true},       {"2", "1.9.9", true},        {"+2", "1", true},
        {"1.2.1", "1.2", true},      {"1.2.0", "1.2", false},     {"1.2", "1.2.0", false},
        {"1.9", "1.10", false},      {"1.2", "1.2", false},       {"1.2.a", "1.0", false},
        {"1..2", "1.0", false},      {"1.-1", "1.0", false},      {"", "0", false},
        {"2", "", false},            {"1. 2", "1", false},        {"9223372036854775808", "1", false},
        {"9223372036854775807", "1", true}, {"1.+-2", "1", false}, {"2\n", "1", false},
        {"-0.1", "0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
        EXPECT_EQ(AppVersion::isNewer(c.candidate, c.current), c.newer);
    }
    EXPECT_EQ(AppVersion::parts("1..2"), std::nullopt);
    // The trailing zero is kept, so treating 1.2.0 like 1.2 is the work of the comparison, not of
    // the parsing.
    EXPECT_EQ(AppVersion::parts("+3.04.0"), (std::vector<std::int64_t>{3, 4, 0}));
}

TEST(FailedUpdateTest, NamesTheArgumentAfterTheFirstFlag) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> version;
    };
    // Only the first flag counts. When an empty text follows it, the result is nothing, even
    // though a later flag names a version.
    const Case cases[] = {
        {{"/app/Kestrilo", "--update-failed", "1.4.2"}, "1.4.2"},
        {{"/app/Kestrilo", "--background", "--update-failed", "1.4.2", "--update-failed", "2"}, "1.4.2"},
        {{"/app/Kestrilo", "--update-failed"}, std::nullopt},
        {{"/app/Kestrilo", "--update-failed", "", "--update-failed", "1.4.2"}, std::nullopt},
        {{"/app/Kestrilo", "--update-failed=1.4.2"}, std::nullopt},
        {{"/app/Kestrilo"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto failed = FailedUpdate::fromArguments(c.arguments);
        EXPECT_EQ(failed ? std::optional(failed->version) : std::nullopt, c.version);
    }
    const FailedUpdate failed{"1.2"};
    EXPECT_TRUE(failed.skips("1.2"));
    // Skipping compares the text, unlike isNewer, which holds 1.2 and 1.2.0 to be equal.
    EXPECT_FALSE(failed.skips("1.2.0"));
}

TEST(UpdatePolicyTest, InstallsOnlyFromTheInstalledPlaceOutsideASandbox) {
    // The installed path is built from HOME, so this must be set before the first call below.
    ScopedEnvironment home("HOME", "/home/tester");
    EXPECT_EQ(UpdatePolicy::installedPath(), "/home/tester/Applications/Kestrilo.app");
    EXPECT_EQ(UpdatePolicy::installedExecutable(), "/home/tester/Applications/Kestrilo.app/Contents/MacOS/Kestrilo");
    const std::string installed = "/home/tester/Applications/Kestrilo.app";
    using Env = std::map<std::string, std::string>;
    struct Case {
        std::string bundle;
        Env environment;
        bool autoUpdate;
        bool requested;
        UpdatePolicy policy;
    };
    // Installing needs the exact installed path and either automatic updates or a request. The
    // path is compared as text: a final slash or a lower-case folder name is enough for
    // reportOnly. A KESTRILO_DATA with a value also limits the installed copy to reporting, even
    // on request.
    const Case cases[] = {
        {installed, {}, true, false, UpdatePolicy::install},
        {installed, {}, false, true, UpdatePolicy::install},
        {installed, {}, false, false, UpdatePolicy::off},
        {installed, {{"KESTRILO_DATA", ""}}, false, false, UpdatePolicy::off},
        {installed, {{"KESTRILO_DATA", "/tmp/x"}}, true, true, UpdatePolicy::reportOnly},
        {installed + "/", {}, true, false, UpdatePolicy::reportOnly},
        {"/home/tester/Downloads/Kestrilo.app", {}, true, true, UpdatePolicy::reportOnly},
        {"/home/tester/applications/Kestrilo.app", {}, true, false, UpdatePolicy::reportOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        EXPECT_EQ(UpdatePolicy::of(c.bundle, c.environment, c.autoUpdate, c.requested), c.policy);
    }
}

TEST(UpdateErrorTest, GivesTheCodeWords) {
    const std::pair<UpdateError, const char*> cases[] = {
        {UpdateError::http(503), "http_503"},
        {UpdateError::rejected("sha256"), "rejected"},
        {UpdateError::offline(), "offline"},
        {UpdateError::badResponse(), "bad_response"},
        {UpdateError::downloadFailed(), "download_failed"},
        {UpdateError::badDownload(), "bad_download"},
        {UpdateError::unzipFailed(), "unzip_failed"},
        {UpdateError::badBundle(), "bad_bundle"},
        {UpdateError::installFailed(), "install_failed"},
        {UpdateError::unsafeFolder(), "unsafe_folder"},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(error.code(), code);
    // Equality looks at the status or text too, so two rejections with the same code word can
    // still differ.
    EXPECT_NE(UpdateError::http(404), UpdateError::http(500));
    EXPECT_NE(UpdateError::rejected("a"), UpdateError::rejected("b"));
}

TEST(Base64Test, DecodesStrictlyAndEncodesWithPadding) {
    // Padding is required and may stand only at the end; white space and the URL-safe alphabet are
    // refused. An empty text is a success with no bytes, not a failure.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"+/8=", "\xfb\xff"},
        {"QQ", std::nullopt},
        {"QUI", std::nullopt},
        {"QU I=", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"Q===", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"-_8=", std::nullopt},
        {"QU=I", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64::decode(text), bytes);
        if (bytes) EXPECT_EQ(Base64::encode(*bytes), text);
    }
}

TEST(UpdateSwapTest, PlacesAndTheLeftoverRule) {
    ScopedEnvironment home("HOME", "/home/tester");
    EXPECT_EQ(UpdateSwap::oldPath(), "/home/tester/Applications/.Kestrilo-old.app");
    using namespace std::chrono;
    // A fixed time keeps the limits exact to the second.
    const system_clock::time_point now{hours(500000)};
    // The age must exceed an hour: 3600 seconds is not enough, 3601 is. While a swap is running,
    // even a copy two days old is kept, since the swap may still need it.
    EXPECT_FALSE(UpdateSwap::isLeftover(now - seconds(3600), UpdateSwap::Swap::idle, now));
    EXPECT_TRUE(UpdateSwap::isLeftover(now - seconds(3601), UpdateSwap::Swap::idle, now));
    EXPECT_FALSE(UpdateSwap::isLeftover(now - hours(48), UpdateSwap::Swap::running, now));

    const std::optional<steady_clock::time_point> none;
    const steady_clock::time_point start{seconds(1000)};
    // Without an earlier check, opening always checks. Afterwards the limit is inclusive, unlike
    // the one above: 299 seconds is too soon, 300 is enough. The steady clock keeps changes of the
    // system time out of it.
    EXPECT_TRUE(UpdateSchedule::checksOnOpen(none, start));
    EXPECT_FALSE(UpdateSchedule::checksOnOpen(std::optional(start), start + seconds(299)));
    EXPECT_TRUE(UpdateSchedule::checksOnOpen(std::optional(start), start + seconds(300)));
}

}  // namespace
}  // namespace kestrilo
