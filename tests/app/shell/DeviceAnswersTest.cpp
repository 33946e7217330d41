// What a mouse answers never rewrites the user's settings. An error answer to
// a resolution's write (and to the reads after it) is the device's moment:
// settings.json, the live settings and the account's copy keep the user's
// value, nothing is pushed, and the value is written again at the next apply
// and once the mouse comes back without the fault. A random run of error
// answers, silences, unplugs and link drops on fixed seeds keeps every saved
// device setting as it went in.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/account/AccountService.h"
#include "core/account/AccountClient.h"
#include "core/account/AccountEndpoints.h"
#include "core/account/SessionFile.h"
#include "core/hidpp/Hidpp.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/sync/SettingsSync.h"
#include "platform/sim/hid/VirtualMouse.h"
#include "tests/app/shell/ShellDesk.h"
#include "tests/support/AccountServiceProcess.h"
#include "tests/support/AccountSignIn.h"

namespace kestrilo::testing {
namespace {

using namespace std::chrono_literals;
using platform::sim::HidFault;
namespace Feature = Hidpp::Feature;
namespace Hidpp20Error = platform::sim::Hidpp20Error;

constexpr std::uint8_t cable = 0xFF;  // the G502's device index on its cable

// The devices as the settings file writes them, to read in a failure.
std::string text(const std::map<std::string, DeviceSettings>& devices) {
    json::Object o;
    for (const auto& [model, device] : devices) o.append(model, device.toJSON());
    return json::write(json::Value(std::move(o)), json::Layout::Compact).value_or("?");
}

// Faults still set when a test ends are cleared, and the mouse worker let
// come to rest, before the desk quits: the give-back at quit would otherwise
// wait for answers on a clock that stands.
struct FaultsCleared {
    ShellDesk& desk;
    std::vector<std::string> interfaces;
    ~FaultsCleared() {
        for (const auto& key : interfaces) (void)desk.mice.hid->clearFaults(key);
        if (desk.delegate && desk.delegate->mouse) desk.settle();
    }
};

// Turns the main loop until the account service is not syncing (a request
// on the network answers in real time); false after 30 s, which only keeps a
// broken test from hanging.
bool syncEnds(ShellDesk& desk) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        desk.loop->runUntilIdle();
        if (!desk.delegate->account->state().syncing) return true;
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
}

// Lets every push the settings asked for fall due and run to its end.
void pushesEnd(ShellDesk& desk) {
    for (int round = 0; round < 3; ++round) {
        desk.advance(AccountService::pushDelay + 1s);
        ASSERT_TRUE(syncEnds(desk));
    }
}

// The cable pulled and put back.
void replug(ShellDesk& desk) {
    ASSERT_TRUE(desk.mice.hid->unplug("g502"));
    desk.mice.flushHid();
    desk.settle();
    ASSERT_TRUE(desk.mice.hid->plug("g502"));
    desk.mice.flushHid();
    desk.settle();
    desk.advance(MouseService::refreshDelay);
}

struct ErrorAnswer {
    const char* name;
    std::uint8_t code;
    bool readsFail;  // the reads of the resolution answer the same error
};

void PrintTo(const ErrorAnswer& answer, std::ostream* os) { *os << answer.name; }

class DpiErrorAnswers : public ::testing::TestWithParam<ErrorAnswer> {
protected:
    static void SetUpTestSuite() { service_ = std::make_unique<AccountServiceProcess>(); }
    static void TearDownTestSuite() { service_.reset(); }

    static json::Array settingsUploads() {
        json::Array out;
        const auto log = json::parse(service_->control("GET", "/_control/requests").body);
        if (!log || !log->asArray()) return out;
        for (const auto& entry : *log->asArray())
            if (*entry.find("method") == json::Value("PUT") && *entry.find("path") == json::Value("/api/settings"))
                out.push_back(entry);
        return out;
    }

    // The devices another computer of the user gets.
    static std::map<std::string, DeviceSettings> accountDevices(const std::string& token) {
        const auto reply = service_->request("GET", "/api/settings", "",
                                             "Authorization: Bearer " + token + "\r\nX-Kestrilo-Client: desktop\r\n");
        const auto remote = AccountClient::remoteSettings(reply.body);
        EXPECT_TRUE(remote && remote->settings) << reply.body;
        if (!remote || !remote->settings) return {};
        return SettingsSync::apply(*remote->settings, AppSettings()).devices;
    }

    static std::unique_ptr<AccountServiceProcess> service_;
};

std::unique_ptr<AccountServiceProcess> DpiErrorAnswers::service_;

// The user chose 3200 DPI for the G502 on the cable (0x2201), signed in; the
// mouse is found at 1600 (another computer, its own button) and answers the
// write with an error.
TEST_P(DpiErrorAnswers, KeepTheUsersResolutionPushNothingAndItIsWrittenOnceTheMouseComesBack) {
    const auto& row = GetParam();
    static int users = 0;
    const std::string email = "dpi" + std::to_string(++users) + "@example.com";
    const std::string token = signInByEmail(*service_, email);
    ShellDesk::Options options;
    options.accountURL = service_->url();
    options.settingsFile = R"({"devices": {"G502 HERO": {"dpi": 3200}}})";
    ShellDesk desk(options);
    FaultsCleared cleared{desk, {"g502"}};
    AccountUser user;
    user.email = email;
    ASSERT_TRUE(SessionFile(desk.dataFolder(), SessionFile::defaultName)
                    .save(AccountSession{AccountEndpoints::base().text(), token, user}));
    desk.launch();
    pushesEnd(desk);
    ASSERT_TRUE(desk.delegate->account->state().signedIn);
    ASSERT_EQ(desk.mice.hid->mouseState("g502", cable)->dpi.current, 3200);
    const auto chosen = desk.delegate->settings.devices;
    ASSERT_EQ(chosen.at("G502 HERO").dpi, 3200);
    ASSERT_EQ(text(accountDevices(token)), text(chosen));

    ASSERT_TRUE(desk.mice.hid->unplug("g502"));
    desk.settle();
    ASSERT_TRUE(desk.mice.hid->editMouse("g502", cable, [](auto& mouse) { mouse.dpi.current = 1600; }));
    ASSERT_TRUE(desk.mice.hid->addFault("g502", {.kind = HidFault::Kind::hidpp20Error, .device = cable,
                                                 .feature = Feature::adjustableDpi,
                                                 .function = Hidpp::AdjustableDpi::setSensorDpi, .code = row.code}));
    if (row.readsFail)
        ASSERT_TRUE(desk.mice.hid->addFault("g502", {.kind = HidFault::Kind::hidpp20Error, .device = cable,
                                                     .feature = Feature::adjustableDpi,
                                                     .function = Hidpp::AdjustableDpi::getSensorDpi,
                                                     .code = row.code}));
    (void)service_->control("DELETE", "/_control/requests");
    desk.mice.hid->clearRequests();
    ASSERT_TRUE(desk.mice.hid->plug("g502"));
    desk.mice.flushHid();
    desk.settle();
    desk.advance(MouseService::refreshDelay);
    pushesEnd(desk);

    const auto failed = fmt::format("set 3200 DPI FAILED (HID++ 2.0 error 0x{:02X})", row.code);
    const auto lines = desk.logLines("mouse: ");
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& line) { return line.ends_with(failed); })) << failed;
    EXPECT_EQ(text(desk.delegate->settings.devices), text(chosen));
    ASSERT_TRUE(desk.savedSettings());
    EXPECT_EQ(text(desk.savedSettings()->devices), text(chosen));
    EXPECT_EQ(settingsUploads().size(), 0u) << "nothing pushed";
    EXPECT_EQ(text(accountDevices(token)), text(chosen));
    EXPECT_EQ(desk.mice.hid->mouseState("g502", cable)->onboardMode, 2) << "left in host mode";

    // The next apply tries it again, as it does any write left unanswered.
    desk.mice.hid->clearRequests();
    desk.onMain([&] { desk.delegate->applySettings(desk.delegate->settings); });
    desk.settle();
    EXPECT_EQ(desk.mice.sent("g502", cable, Feature::adjustableDpi, Hidpp::AdjustableDpi::setSensorDpi, 3),
              std::vector<std::string>{"00 0C 80"});
    EXPECT_EQ(text(desk.savedSettings()->devices), text(chosen));

    // The fault gone, the mouse back: it is given the user's value.
    ASSERT_TRUE(desk.mice.hid->clearFaults("g502"));
    replug(desk);
    EXPECT_EQ(desk.mice.hid->mouseState("g502", cable)->dpi.current, 3200);
    EXPECT_EQ(text(desk.savedSettings()->devices), text(chosen));
    pushesEnd(desk);
    EXPECT_EQ(settingsUploads().size(), 0u) << "nothing pushed";
}

INSTANTIATE_TEST_SUITE_P(Cases, DpiErrorAnswers,
                         ::testing::Values(ErrorAnswer{"busy", Hidpp20Error::busy, false},
                                           ErrorAnswer{"busyReadsToo", Hidpp20Error::busy, true},
                                           ErrorAnswer{"hardwareError", Hidpp20Error::hardwareError, false},
                                           ErrorAnswer{"hardwareErrorReadsToo", Hidpp20Error::hardwareError, true},
                                           ErrorAnswer{"invalidArgument", Hidpp20Error::invalidArgument, false},
                                           ErrorAnswer{"invalidArgumentReadsToo", Hidpp20Error::invalidArgument, true},
                                           ErrorAnswer{"unknownFunction", Hidpp20Error::invalidFunction, false},
                                           ErrorAnswer{"unknownFunctionReadsToo", Hidpp20Error::invalidFunction,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// At random

class SettingsUnderDeviceFaults : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SettingsUnderDeviceFaults, RandomErrorAnswersSilencesAndUnplugsLeaveTheSavedDeviceSettingsAsTheyWent) {
    constexpr int steps = 400;
    ShellDesk::Options options;
    options.settingsFile = R"({"devices": {"G502 HERO": {"dpi": 3200}, "PRO X 2": {"dpi": 2400, "reportRateHz": 2000},
                                           "MX Master 3S": {"dpi": 1600, "invertScroll": true}}})";
    ShellDesk desk(options);
    const std::vector<std::string> interfaces = {"bolt", "lightspeed", "lightspeed-2", "unifying", "g502", "anywhere"};
    FaultsCleared cleared{desk, interfaces};
    desk.launch();
    const auto chosen = desk.delegate->settings.devices;
    ASSERT_EQ(chosen.size(), 3u);
    ASSERT_EQ(text(desk.savedSettings()->devices), text(chosen));

    std::mt19937 random(GetParam());
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const auto mice = scenarioMice();
    // The resolution's features most often, as every write of it is the case in point.
    const std::vector<std::uint16_t> features = {Feature::adjustableDpi,      Feature::extendedDpi,
                                                 Feature::adjustableDpi,      Feature::extendedDpi,
                                                 Feature::adjustableDpi,      Feature::extendedDpi,
                                                 Feature::onboardProfiles,    Feature::extendedReportRate,
                                                 Feature::reportRate,         Feature::hiResWheel,
                                                 Feature::root,               Feature::deviceName,
                                                 Feature::reprogControlsV4,   Feature::unifiedBattery};
    const std::vector<std::uint8_t> codes = {Hidpp20Error::unknown,       Hidpp20Error::invalidArgument,
                                             Hidpp20Error::outOfRange,    Hidpp20Error::hardwareError,
                                             0x05,                        Hidpp20Error::invalidFunction,
                                             Hidpp20Error::busy,          Hidpp20Error::unsupported};
    const std::vector<HidFault::Kind> kinds = {HidFault::Kind::hidpp20Error, HidFault::Kind::hidpp20Error,
                                               HidFault::Kind::silence, HidFault::Kind::late};

    for (int step = 0; step < steps; ++step) {
        const auto& m = mice[pick(mice.size())];
        switch (pick(12)) {
            case 0:
            case 1:
            case 2: {  // error answers, lost or late ones, for a while or for good
                HidFault fault{.kind = kinds[pick(kinds.size())], .feature = features[pick(features.size())],
                               .code = codes[pick(codes.size())], .delay = platform::seconds(0.6)};
                // A resolution's fault answers one of its own functions (the
                // list, the reading, the write) or all of them.
                if (*fault.feature == Feature::adjustableDpi) {
                    const std::uint8_t own[] = {Hidpp::AdjustableDpi::getSensorDpiList, Hidpp::AdjustableDpi::getSensorDpi,
                                                Hidpp::AdjustableDpi::setSensorDpi, Hidpp::AdjustableDpi::setSensorDpi};
                    if (pick(4)) fault.function = own[pick(4)];
                } else if (*fault.feature == Feature::extendedDpi) {
                    const std::uint8_t own[] = {Hidpp::ExtendedDpi::getDpiList, Hidpp::ExtendedDpi::getSensorDpi,
                                                Hidpp::ExtendedDpi::setSensorDpi, Hidpp::ExtendedDpi::setSensorDpi};
                    if (pick(4)) fault.function = own[pick(4)];
                } else if (pick(2)) {
                    fault.function = static_cast<std::uint8_t>(pick(7));
                }
                if (pick(2)) fault.times = static_cast<int>(1 + pick(3));
                (void)desk.mice.hid->addFault(interfaces[pick(interfaces.size())], fault);
                break;
            }
            case 3:
                (void)desk.mice.hid->clearFaults(interfaces[pick(interfaces.size())]);
                break;
            case 4:  // the radio link drops or comes back
                if (pick(2))
                    (void)desk.mice.hid->disconnect(m.key, m.index);
                else
                    (void)desk.mice.hid->connect(m.key, m.index);
                break;
            case 5:  // a receiver or cable pulled or put back
                if (pick(4) == 0)
                    (void)desk.mice.hid->unplug(m.key);
                else
                    (void)desk.mice.hid->plug(m.key);
                break;
            case 6:
            case 7:  // switched off and on: back to its own profile and resolution
                (void)desk.mice.hid->editMouse(m.key, m.index, [](auto& mouse) {
                    mouse.dpi.current = mouse.dpi.defaultDpi;
                    mouse.onboardMode = 1;
                });
                break;
            case 8:
            case 9:  // the settings road runs again (the page, a sync pull)
                desk.onMain([&] { desk.delegate->applySettings(desk.delegate->settings); });
                break;
            case 10:
                desk.delegate->mouse->requestRefresh();
                break;
            default:
                break;
        }
        desk.mice.flushHid();
        desk.advance(pick(8) == 0 ? MouseService::passInterval : MouseService::refreshDelay);
        ASSERT_EQ(text(desk.delegate->settings.devices), text(chosen)) << "step " << step;
        ASSERT_EQ(text(desk.savedSettings()->devices), text(chosen)) << "step " << step;
    }

    // Every fault cleared and every device back, in the desk's order so that
    // each gets its id again: each mouse has the user's settings.
    for (const auto& key : interfaces) {
        ASSERT_TRUE(desk.mice.hid->clearFaults(key));
        (void)desk.mice.hid->unplug(key);
    }
    desk.mice.flushHid();
    desk.settle();
    for (const auto& key : interfaces) {
        (void)desk.mice.hid->plug(key);
        desk.mice.flushHid();
    }
    for (const auto& m : mice) (void)desk.mice.hid->connect(m.key, m.index);
    desk.settle();
    desk.advance(MouseService::refreshDelay);
    desk.advance(MouseService::refreshDelay);
    desk.advance(MouseService::passInterval);
    for (const auto& m : mice) {
        const auto wanted = chosen.find(DeviceSettings::modelName(m.spec.name));
        if (wanted == chosen.end()) continue;
        SCOPED_TRACE(m.id);
        const auto state = desk.mice.hid->mouseState(m.key, m.index);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->dpi.current, *wanted->second.dpi);
        if (wanted->second.reportRateHz) EXPECT_EQ(desk.mice.mouse(m.id)->reportRateHz, wanted->second.reportRateHz);
    }
    EXPECT_EQ(text(desk.savedSettings()->devices), text(chosen));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SettingsUnderDeviceFaults, ::testing::Values(20261217u, 52u, 777u));

}  // namespace
}  // namespace kestrilo::testing
