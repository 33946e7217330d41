/*
 * Tests how ScrollSetting reads and writes the scroll speed, with a simulated event system and a
 * preference file in a temporary folder. A write clamps the speed, stores it under two event
 * system keys as a count of 65536ths and under one preference as a plain number, logs a line and
 * returns what a read then gives. A read tries the first key, the second key and the preference,
 * then falls back to 0.3125. What install() was given outlasts a single test, so the fixture
 * installs a fresh world before each one and an empty one after it.
 */
#include "app/mouse/ScrollSetting.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/SimHidEventSystem.h"
#include "platform/sim/SimPreferenceStore.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using platform::PropertyValue;
using Lines = std::vector<std::string>;
using Value = std::optional<PropertyValue>;

// The mouse key is read before the scroll key, so a value left under it hides whatever the other
// holds. The two keys hold the speed times 65536 as an integer and the preference holds the speed
// itself: 0.5 is 32768 in the event system and 0.5 in the file.
constexpr const char* kMouseKey = "HIDMouseScrollAcceleration";
constexpr const char* kScrollKey = "HIDScrollAcceleration";
constexpr const char* kPreference = "com.apple.scrollwheel.scaling";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

class ScrollSettingTest : public ::testing::Test {
protected:
    // Has to stay the first member: dataFolder and preferences build their paths from it while
    // they are initialised, and it is destroyed after them.
    testing::TemporaryFolder root;
    testing::ScopedEnvironment dataFolder{"KESTRILO_DATA", (root / "data").string()};
    std::shared_ptr<platform::SimHidEventSystem> events = platform::SimHidEventSystem::create();
    std::shared_ptr<platform::SimPreferenceStore> preferences = storeAt(root / "prefs" / "global.json");

    // As the program makes it.
    static std::shared_ptr<platform::SimPreferenceStore> storeAt(const std::filesystem::path& file) {
        // Both callbacks are ScrollSetting's own, so the tests of links, modes and refused folders
        // further down run its file writing and not a substitute.
        return std::make_shared<platform::SimPreferenceStore>(file, ScrollSetting::writePreferencesFile,
                                                              ScrollSetting::reportPreferences);
    }

    void SetUp() override { installWorld(); }
    // ScrollSetting would otherwise go on holding this test's simulators, which its shared
    // pointers keep alive after the fixture is gone.
    void TearDown() override { ScrollSetting::install(ScrollSetting::System{}); }

    void installWorld() {
        // The lambda copies the pointer, so giving `events` or `preferences` a new object later
        // changes nothing for ScrollSetting until installWorld() runs again.
        ScrollSetting::install({[events = events] { return events->createClient(); }, preferences});
    }
    // What another program reading the preferences file finds.
    Value storedPreference() const { return platform::SimPreferenceStore(preferences->file()).value(kPreference); }
    // The log grows through a whole test, so an expected list has to name every line since the
    // folder was made or the log was removed, in order.
    Lines lines() const { return testing::diagMessages(root / "data"); }
};

// Finite speeds outside 0 to 1 go to the nearer end, while NaN and both infinities become the
// default: -0.2 is stored as 0, but -inf as 0.3125, which is 20480 / 65536.
TEST_F(ScrollSettingTest, WritingClampsAndStoresEverywhere) {
    struct Case {
        double speed;
        double stored;
        std::int64_t fixed;
        const char* line;
    };
    const std::vector<Case> cases = {
        {1.5, 1.0, 65536, "scroll: set 1.0, reads back 1.0"},
        {-0.2, 0.0, 0, "scroll: set 0.0, reads back 0.0"},
        {nan, 0.3125, 20480, "scroll: set 0.3125, reads back 0.3125"},
        {inf, 0.3125, 20480, "scroll: set 0.3125, reads back 0.3125"},
        {-inf, 0.3125, 20480, "scroll: set 0.3125, reads back 0.3125"},
        {0.5, 0.5, 32768, "scroll: set 0.5, reads back 0.5"},
        // 0.3 x 65536 = 19660.8 rounds up; reading gives 19661 / 65536, a little above 0.3.
        {0.3, 0.3, 19661, "scroll: set 0.3, reads back 0.3000030517578125"},
    };
    Lines expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        // Puts 1 under the key that is read first, which would read as 1 / 65536. Three cases in a
        // row expect 20480, and without this a write that did nothing could pass on the value the
        // case before had left.
        events->setProperty(kMouseKey, PropertyValue(std::int64_t{1}));
        double readBack = ScrollSetting::write(c.speed);
        // The exact comparison holds because dividing by 65536, a power of two, loses nothing in a
        // double. The return value is what the event system holds and not what was asked: for 0.3
        // it is 19661 / 65536, while the preference keeps 0.3.
        EXPECT_EQ(readBack, static_cast<double>(c.fixed) / 65536);
        EXPECT_EQ(ScrollSetting::read(), readBack);
        EXPECT_EQ(storedPreference(), Value(c.stored));
        EXPECT_EQ(events->property(kMouseKey), Value(c.fixed));
        EXPECT_EQ(events->property(kScrollKey), Value(c.fixed));
        expected.push_back(c.line);
    }
    EXPECT_EQ(lines(), expected) << "one line per write when the event system takes both keys";
}

// A source that is missing or holds no number passes the read on to the next one. Clamping belongs
// to writing, so values from elsewhere come back as they are: -65536 reads as -1.0 and a
// preference of 7.5 as 7.5.
TEST_F(ScrollSettingTest, ReadingTakesTheFirstNumberItFinds) {
    struct Case {
        const char* what;
        Value mouse, scroll, preference;
        double read;
    };
    const std::vector<Case> cases = {
        {"the first property wins over the preference", std::int64_t{20480}, {}, 0.9, 0.3125},
        {"the second property when the first is missing", {}, std::int64_t{32768}, 0.9, 0.5},
        {"a property that is no number is passed over", std::string("fast"), std::int64_t{16384}, {}, 0.25},
        {"a true value is no number", true, {}, 0.75, 0.75},
        {"a floating-point property is cut to its integer", 19660.8, {}, {}, 19660.0 / 65536},
        {"not clamped", std::int64_t{-65536}, {}, {}, -1.0},
        {"not clamped above", std::int64_t{131072}, {}, {}, 2.0},
        {"the preference when no property is there", {}, {}, 0.5, 0.5},
        {"an integer preference", {}, {}, std::int64_t{1}, 1.0},
        {"the preference unclamped", {}, {}, 7.5, 7.5},
        {"a preference that is no number", {}, {}, std::string("0.5"), 0.3125},
        {"nothing readable", {}, {}, {}, 0.3125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets all three sources, with an empty Value clearing what the case before
        // left, so the rows can be moved or added to freely.
        events->setProperty(kMouseKey, c.mouse);
        events->setProperty(kScrollKey, c.scroll);
        ASSERT_TRUE(preferences->setValue(kPreference, c.preference));
        EXPECT_EQ(ScrollSetting::read(), c.read);
    }
    EXPECT_EQ(lines(), Lines{}) << "reading logs nothing";
}

// When the event system refuses a key, the write turns to the services one by one and sets the key
// on those that already have it. The value the system itself holds stays as it was, so with the
// mouse key refused the read still finds 20480 there and returns 0.3125, although services now
// hold 32768.
TEST_F(ScrollSettingTest, ARefusedKeyIsSetOnEachServiceThatHasIt) {
    struct Case {
        const char* what;
        std::vector<const char*> refused;
        bool serviceListFails;
        double readBack;
        Lines lines;
        // After writing 0.5 (32768): each service's two properties.
        std::map<std::string, std::pair<Value, Value>> services;
    };
    // 20480 reads as 0.3125 and 32768 as 0.5, so the value read back tells whether the old or the
    // new number stands under the first key.
    const Value before(std::int64_t{20480});
    const Value set(std::int64_t{32768});
    const std::vector<Case> cases = {
        {"the first key refused: the old value still reads first",
         {kMouseKey},
         false,
         0.3125,
         {"scroll: event system refused HIDMouseScrollAcceleration; set on 1 services",
          "scroll: set 0.5, reads back 0.3125"},
         {{"trackpad", {set, set}}, {"wheel", {{}, set}}, {"stubborn", {before, set}}}},
        {"the second key refused",
         {kScrollKey},
         false,
         0.5,
         {"scroll: event system refused HIDScrollAcceleration; set on 3 services",
          "scroll: set 0.5, reads back 0.5"},
         // The system hands the first key down to every service but the one that refuses it.
         {{"trackpad", {set, set}}, {"wheel", {{}, set}}, {"stubborn", {before, set}}}},
        {"both refused, one line each, in key order",
         {kMouseKey, kScrollKey},
         false,
         0.3125,
         {"scroll: event system refused HIDMouseScrollAcceleration; set on 1 services",
          "scroll: event system refused HIDScrollAcceleration; set on 3 services",
          "scroll: set 0.5, reads back 0.3125"},
         {{"trackpad", {set, set}}, {"wheel", {{}, set}}, {"stubborn", {before, set}}}},
        {"both refused and no list of services",
         {kMouseKey, kScrollKey},
         true,
         0.3125,
         {"scroll: event system refused HIDMouseScrollAcceleration; set on 0 services",
          "scroll: event system refused HIDScrollAcceleration; set on 0 services",
          "scroll: set 0.5, reads back 0.3125"},
         {{"trackpad", {before, before}}, {"wheel", {{}, before}}, {"stubborn", {before, before}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Refusals and services would pile up from case to case, so each one gets its own event
        // system and its own log folder. installWorld() must follow the new event system, or
        // ScrollSetting would go on using the one before.
        testing::TemporaryFolder data;
        testing::ScopedEnvironment folder{"KESTRILO_DATA", data.path().string()};
        events = platform::SimHidEventSystem::create();
        installWorld();
        events->setProperty(kMouseKey, before);
        events->setProperty(kScrollKey, before);
        // The trackpad has both keys, the wheel only the second, and "stubborn" has both but
        // refuses the first. So the mouse key can be set on 1 service and the scroll key on 3,
        // which are the counts in the log lines.
        events->addService("trackpad", {{kMouseKey, *before}, {kScrollKey, *before}});
        events->addService("wheel", {{kScrollKey, *before}});
        events->addService("stubborn", {{kMouseKey, *before}, {kScrollKey, *before}});
        events->addService("keyboard");
        events->refuseOnService("stubborn", kMouseKey);
        for (auto key : c.refused) events->refuse(key);
        events->failServiceList(c.serviceListFails);

        EXPECT_EQ(ScrollSetting::write(0.5), c.readBack);
        EXPECT_EQ(testing::diagMessages(data.path()), c.lines);
        for (const auto& [name, values] : c.services) {
            SCOPED_TRACE(name);
            EXPECT_EQ(events->serviceProperty(name, kMouseKey), values.first);
            EXPECT_EQ(events->serviceProperty(name, kScrollKey), values.second);
        }
        EXPECT_EQ(events->serviceProperty("keyboard", kMouseKey), Value{}) << "a service without the key is left alone";
        EXPECT_EQ(events->serviceProperty("keyboard", kScrollKey), Value{});
        // The preference is written whatever the event system refuses, even when no service could
        // be reached.
        EXPECT_EQ(storedPreference(), Value(0.5));
    }
}

TEST_F(ScrollSettingTest, WithoutAClientOnlyThePreferenceIsUsed) {
    // The property of 65536 would read as 1.0, so every smaller number below shows that the value
    // came from the preference.
    events->failClientCreation(true);
    events->setProperty(kMouseKey, PropertyValue(std::int64_t{65536}));
    installWorld();
    ASSERT_TRUE(preferences->setValue(kPreference, PropertyValue(0.75)));
    EXPECT_EQ(ScrollSetting::read(), 0.75);
    EXPECT_EQ(ScrollSetting::write(0.25), 0.25);
    EXPECT_EQ(events->property(kMouseKey), Value(std::int64_t{65536})) << "the event system is not touched";
    EXPECT_EQ(storedPreference(), Value(0.25));
    EXPECT_EQ(lines(), Lines{"scroll: set 0.25, reads back 0.25"});

    // The failed attempt is remembered: with a client made now, the read would give 1.0 from the
    // property and not 0.25.
    events->failClientCreation(false);
    EXPECT_EQ(ScrollSetting::read(), 0.25) << "the client is tried once, not on every call";
    EXPECT_EQ(events->clientsCreated(), 0);
}

TEST_F(ScrollSettingTest, FailingPreferencesDoNotStopTheEventSystem) {
    // A failed synchronize leaves the new value pending in the store's memory. The event system
    // still takes 0.75 x 65536 = 49152, but a second store opened on the file finds no value.
    preferences->failSynchronize(true);
    EXPECT_EQ(ScrollSetting::write(0.75), 0.75);
    EXPECT_EQ(events->property(kMouseKey), Value(std::int64_t{49152}));
    EXPECT_EQ(storedPreference(), Value{}) << "nothing reached the file";

    // With both properties cleared and both keys refused, the read has only the preference left.
    // The store refuses 0.25 as well, so the 0.75 still pending from the first write comes back.
    // No service was added, hence the two counts of 0.
    preferences->refuseChanges(true);
    events->setProperty(kMouseKey, std::nullopt);
    events->setProperty(kScrollKey, std::nullopt);
    events->refuse(kMouseKey);
    events->refuse(kScrollKey);
    EXPECT_EQ(ScrollSetting::write(0.25), 0.75) << "the pending preference still reads";
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ(lines(), (Lines{"scroll: set 0.75, reads back 0.75",
                              "scroll: event system refused HIDMouseScrollAcceleration; set on 0 services",
                              "scroll: event system refused HIDScrollAcceleration; set on 0 services",
                              "scroll: set 0.25, reads back 0.75"}));
}

TEST_F(ScrollSettingTest, TheClientIsMadeOnceEvenWhenTwoThreadsComeFirst) {
    std::vector<std::thread> threads;
    // Four threads may all find no client yet. The write and the read after the join have to reuse
    // the one they made, so six calls create one client.
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { (void)ScrollSetting::read(); });
    for (auto& thread : threads) thread.join();
    (void)ScrollSetting::write(0.5);
    (void)ScrollSetting::read();
    EXPECT_EQ(events->clientsCreated(), 1);
}

TEST_F(ScrollSettingTest, ThePreferenceLastsInItsFileBesideOthersValues) {
    testing::writeFile(preferences->file(), R"({"AppleLocale": "en_GB", "AppleKeyboardUIMode": [1, 2]})");
    (void)ScrollSetting::write(0.625);
    auto text = testing::readFile(preferences->file());
    ASSERT_TRUE(text.has_value());
    // A new store reads the file afresh, so these values cannot come from what `preferences` still
    // has in memory.
    platform::SimPreferenceStore reader(preferences->file());
    EXPECT_EQ(reader.value(kPreference), Value(0.625));
    EXPECT_EQ(reader.value("AppleLocale"), Value(std::string("en_GB")));
    EXPECT_EQ(reader.value("AppleKeyboardUIMode"), Value{}) << "a list is no property value";
    // The text put there had the list as "[1, 2]" on one line. A line break after the bracket
    // shows that the file was written anew with the list still in it.
    EXPECT_NE(text->find("[\n"), std::string::npos) << "yet it is kept: " << *text;
}

// The file is written as every file of the program: under a new name of its
// own beside it, never through what lies at the name another writer used.
TEST_F(ScrollSettingTest, ALinkPlantedAtATemporaryNameIsLeftAloneAndItsTargetUnchanged) {
    namespace fs = std::filesystem;
    const fs::path victim = root / "bashrc";
    testing::writeFile(victim, "the user's own\n");
    fs::create_directories(preferences->file().parent_path());
    // Folders made by create_directories take their mode from the umask: 0002 would leave 0775,
    // and a folder the group can write to is refused, as the next test shows. The write would then
    // never get as far as the planted link.
    fs::permissions(preferences->file().parent_path(), fs::perms::owner_all);
    const fs::path planted = preferences->file().string() + ".tmp";
    fs::create_symlink(victim, planted);
    (void)ScrollSetting::write(0.625);
    EXPECT_EQ(testing::readFile(victim), "the user's own\n");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(fs::read_symlink(planted), victim);
    EXPECT_EQ(storedPreference(), Value(0.625));
    struct stat info {};
    // lstat does not follow links, so this also fails if the preferences file itself had become a
    // link. The mask 07777 takes in the set-id and sticky bits besides the permissions.
    ASSERT_EQ(::lstat(preferences->file().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Its folder is the user's alone: made so whatever the umask, and where
// another user could reach it, nothing is written there.
TEST_F(ScrollSettingTest, ThePreferencesFolderIsMadeOwnerOnlyAndOneOthersCouldReachIsRefused) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> make;
        std::string reason;  // empty: accepted
        bool needsRoot = false;
        bool existed = true;  // the folder's parent, made by the case
    };
    const fs::path elsewhere = root / "elsewhere";
    const Case cases[] = {
        {"missing, with its parent", [](const fs::path&) {}, "", false, false},
        {"ours, owner-only",
         [](const fs::path& f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms::owner_all);
         },
         ""},
        {"writable by others",
         [](const fs::path& f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms::all);
         },
         "is writable by other users (mode 0777)"},
        {"writable by the group",
         [](const fs::path& f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms::owner_all | fs::perms::group_all);
         },
         "is writable by other users (mode 0770)"},
        {"a link to a folder of ours",
         [&](const fs::path& f) {
             fs::create_directories(f.parent_path());
             fs::create_directories(elsewhere);
             // The target is ours and owner-only, so being a link is the one thing left to refuse
             // the folder for.
             fs::permissions(elsewhere, fs::perms::owner_all);
             fs::create_directory_symlink(elsewhere, f);
         },
         "is a link"},
        {"another user's",
         [](const fs::path& f) {
             fs::create_directories(f);
             fs::permissions(f, fs::perms::owner_all);
             // A failed ASSERT leaves only this lambda, not the test, and it needs a function that
             // returns void, as `make` does.
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         "belongs to user 65534", true},
    };
    // Under the loosest umask, which the old folder took as it was.
    struct Umask {
        // The umask belongs to the whole process, so the destructor puts it back even when an
        // ASSERT ends the test early. At 0 it takes nothing away from a requested mode, so a
        // folder that ends up 0700 was asked for with exactly that mode or set to it afterwards.
        mode_t before = ::umask(0);
        ~Umask() { ::umask(before); }
    } loosest;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over this one case; GTEST_SKIP would end the test and drop the cases after it.
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
        const fs::path config = root / "config";
        // remove_all deletes a link and not what it points to, so `elsewhere` is cleared
        // separately. The log goes too, so that lines() holds this case alone.
        fs::remove_all(config);
        fs::remove_all(elsewhere);
        fs::remove(root / "data" / "diag.log");
        const fs::path folder = config / "kestrilo-sim";
        c.make(folder);
        preferences = storeAt(folder / "global-preferences.json");
        installWorld();
        (void)ScrollSetting::write(0.75);
        const auto logged = lines();
        if (c.reason.empty()) {
            EXPECT_EQ(storedPreference(), Value(0.75));
            for (const auto& made : {config, folder}) {
                struct stat info {};
                ASSERT_EQ(::lstat(made.c_str(), &info), 0);
                // A parent folder that the case made has the mode the case gave it; only one that
                // the write had to create must be 0700 like the folder itself.
                if (made == folder || !c.existed) EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
            }
            continue;
        }
        // symlink_status looks at the entry itself, so even a link that leads nowhere would count
        // as something written.
        EXPECT_FALSE(fs::exists(fs::symlink_status(preferences->file())));
        EXPECT_FALSE(fs::exists(elsewhere / "global-preferences.json"));
        const std::string line = "preferences: REFUSED " + folder.string() + " " + c.reason + "; " +
                                 preferences->file().string() + " is not written";
        // Looks for the line among the others, because the write also logs its own "scroll:" line.
        EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
    }
}

// Never a folder that every user shares: without HOME the home is the one
// the password database gives.
TEST_F(ScrollSettingTest, WithoutHomeThePreferencesFileLiesInTheUsersOwnHome) {
    testing::ScopedEnvironment noHome("HOME", std::nullopt);
    // Cleared as well, because a configuration folder named by the caller's environment would make
    // the result depend on where the test runs.
    testing::ScopedEnvironment noConfig("XDG_CONFIG_HOME", std::nullopt);
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const auto file = platform::SimPreferenceStore::defaultFile();
    EXPECT_EQ(file, std::filesystem::path(user->pw_dir) / ".config" / "kestrilo-sim" / "global-preferences.json");
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_NE(file.string().rfind("/tmp/", 0), 0u) << file;
}

}  // namespace
}  // namespace kestrilo
