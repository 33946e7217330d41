#pragma once
// The owner of all HID access to Logitech mice.
//
// Two threads: the HID thread "Kestrilo HID" runs the HID manager's run loop,
// opens receivers, mice on a cable and Bluetooth LE mice (one HidppChannel
// each), delivers every input report and turns the events of diverted
// buttons into onButton / onMove calls. The worker "Kestrilo mouse" does the
// slow work one step at a time: it pings device indexes, reads the mice that
// answer, applies the wanted per-model settings, keeps the diverted buttons
// in line and publishes the list of mice through onDevicesChanged.
//
// The application, the tests and the test page host alike hand the worker
// their requests through setWanted, setDiverting and requestRefresh, the only
// road: they write the private request fields under `gate` and then signal
// `wake`; requested() and publishedMice() read copies. `gate` and
// `controlsLock_` are held only for short copies and flag changes, never
// during a HID++ request or a hook call; each is taken alone, except `gate`
// before a channel's state lock.
//
// Always held by std::shared_ptr (create()); the threads hold it weakly, so
// its last owner may let it go on any thread, its own threads included.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/mouse/ClockSemaphore.h"
#include "app/mouse/HidppChannel.h"
#include "core/hidpp/ControlInfo.h"
#include "core/hidpp/DivertWrite.h"
#include "core/hidpp/DpiRange.h"
#include "core/hidpp/Framing.h"
#include "core/model/DeviceSettings.h"
#include "core/model/MouseInfo.h"
#include "platform/HidManager.h"
#include "platform/HidSystem.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class MouseService : public std::enable_shared_from_this<MouseService> {
public:
    using Byte = Hidpp::Byte;
    using Channel = std::shared_ptr<HidppChannel>;

    // The reprogrammable-controls state of one mouse (feature 0x1B04).
    struct Controls {
        Channel channel;
        Byte device = 0;
        std::optional<Byte> reprog;                  // index of 0x1B04, absent when lacking
        std::vector<Hidpp::ControlInfo> controls;    // those that drive a button of the system
        std::vector<Hidpp::ControlInfo> others;      // every other control, in the mouse's order
        struct WheelFeature {
            Byte index = 0;
            bool enhanced = false;  // 0x2111 rather than 0x2110
            friend bool operator==(const WheelFeature&, const WheelFeature&) = default;
        };
        std::optional<WheelFeature> wheel;
        std::optional<std::int64_t> dpi;             // scales raw motion
        std::set<std::uint16_t> diverted;            // what the system believes it diverted
        // Controls the mouse may hold diverted although the system did not
        // hear it take them: a divert whose answer never came (it may have
        // come late), or a divert of an entry this one replaced. Diverted
        // again while diverting is allowed; else given back like `diverted`.
        std::set<std::uint16_t> unsure;
        std::vector<std::uint16_t> held;             // diverted controls down in the last event
        bool stale = false;                          // reconnected since the last sync
        std::uint64_t staleMarks = 0;                // connection notifications seen
        // The mouse answered the latest poll. A mouse that did not keeps its
        // entry while its interface is open, since its buttons may still be
        // diverted: its events still count, and the first one asks for a
        // poll at once (`repollAsked` until the next sync).
        bool reachable = true;
        bool repollAsked = false;
    };

    // The scroll and thumb wheels.
    enum class Wheel { scroll, thumb };
    static constexpr Wheel allWheels[] = {Wheel::scroll, Wheel::thumb};
    // "scroll inverted", "thumb wheel standard".
    static std::string direction(Wheel wheel, bool inverted);

    // Where an online mouse answers.
    struct Slot {
        Channel channel;
        Byte device = 0;
    };

    // Whether the service may write to a mouse at all.
    enum class Access { readWrite, readOnly };
    // Whether Logi Options+ runs, which then owns the mice's controls.
    using OptionsPlus = Hidpp::OptionsPlus;
    // Whether the gesture buttons may be diverted now (gestures on, the
    // engine running, Logi Options+ not running).
    using Divert = Hidpp::Divert;
    // Whether a sync of the diverted buttons also reads back that each mouse
    // still has its diverts.
    enum class Verify { no, yes };

    static constexpr platform::Duration passInterval = platform::seconds(60);
    static constexpr platform::Duration refreshDelay = platform::seconds(1.0);
    // Where the system's driver sets the wheel mode of a mouse that connects
    // (with the direction standard), that is done within a second or two of
    // the connection, perhaps after the service read the mouse: the
    // direction is looked at again this long after the mouse came online.
    static constexpr platform::Duration wheelCheckDelay = platform::seconds(2.0);

    static std::shared_ptr<MouseService> create(Access access, std::shared_ptr<platform::HidSystem> hid,
                                                std::shared_ptr<platform::Clock> clock = platform::systemClock());
    ~MouseService();
    MouseService(const MouseService&) = delete;
    MouseService& operator=(const MouseService&) = delete;

    // Hooks, set before start(). onDevicesChanged runs on the worker with the
    // whole list; onButton (button "gesture" or "modeShift", down, mouse id)
    // and onMove (tenths of a millimetre) on the HID thread.
    std::function<void(const std::vector<MouseInfo>&)> onDevicesChanged;
    std::function<void(const std::string& button, bool down, const std::optional<std::string>& deviceId)> onButton;
    std::function<void(double dx, double dy)> onMove;
    // A diverted button that was down was forgotten without a release (the
    // mouse reconnected, or stopped answering and came back): whoever
    // follows the hold must let it go. Button name and mouse id; on the HID
    // thread or the worker.
    std::function<void(const std::string& button, const std::string& deviceId)> onButtonForgotten;

    // Access::readOnly: nothing is ever written to a mouse.
    const Access access;

    // The one road into the worker: each writes its request fields under
    // `gate`, then signals `wake`. setDiverting allows diverting only to a
    // service that may write.
    void setWanted(std::map<std::string, DeviceSettings> devices);
    void setDiverting(Divert divert, OptionsPlus optionsPlus);
    void requestRefresh();
    [[nodiscard]] std::vector<MouseInfo> publishedMice();
    // What the service was last asked, as the worker reads it.
    struct Requested {
        std::map<std::string, DeviceSettings> wanted;  // by model name
        Divert divert = Divert::forbidden;
        OptionsPlus optionsPlus = OptionsPlus::notRunning;
    };
    [[nodiscard]] Requested requested();
    // `dpi` brought to the nearest resolution a published mouse of that
    // model takes (an online one first); unchanged when none lists any.
    [[nodiscard]] std::int64_t allowedDpi(const std::string& model, std::int64_t dpi);

    // Main thread. Starts the HID thread, waits until it opened the devices
    // present, then starts the worker; nothing when already started.
    void start();
    // At quit, before stop(): forbids diverting and gives every diverted
    // control back; writes nothing when Logi Options+ runs.
    void restoreAll(OptionsPlus optionsPlus);
    // Ends the worker and the HID thread without waiting for them; a request
    // waiting for a mouse returns at once. Returns once the wheel switches of
    // setWheelMode still under way have ended (at once, as no mouse answers
    // any more), so that none outlives the owner's end; not from such a
    // switch itself.
    void stop();

    // On the calling thread: free spin (true), ratchet (false) or a toggle
    // (absent) of one mouse's SmartShift wheel; then asks for a re-read.
    void switchWheel(const std::optional<std::string>& deviceId, std::optional<bool> free);
    // switchWheel on a global user-initiated queue; returns at once.
    void setWheelMode(const std::string& deviceId, bool free);

    // The HID thread's run loop once started (tests flush it).
    [[nodiscard]] std::shared_ptr<platform::RunLoop> hidLoop();
    [[nodiscard]] const std::shared_ptr<platform::Clock>& clock() const { return clock_; }

private:
    MouseService(Access access, std::shared_ptr<platform::HidSystem> hid, std::shared_ptr<platform::Clock> clock);

    struct Requests {
        bool apply = false, refresh = false, divert = false, reread = false, wheelCheck = false, stopping = false;
    };

    // HID thread (MouseServiceDiscovery.cpp).
    static std::vector<platform::HidMatching> hidMatching();
    static void runHid(std::weak_ptr<MouseService> weak, std::shared_ptr<std::binary_semaphore> opened);
    void matched(const std::shared_ptr<platform::HidDevice>& device);
    void removed(const std::shared_ptr<platform::HidDevice>& device);
    void closeChannels();
    // The lowest instance number no open interface of that product id holds.
    int freeInstance(std::int64_t productId, bool bluetooth);
    static std::string mouseIdOf(const LogitechReceiver& receiver, Byte device);
    void connectionChanged(const std::weak_ptr<HidppChannel>& channel, Byte device);
    // A refresh request `delay` from now, from the HID thread's run loop.
    void requestRefreshAfter(platform::Duration delay);
    // A look at the wheel directions due by then, `delay` from now.
    void requestWheelCheckAfter(platform::Duration delay);
    // `fire` on the HID thread's run loop `delay` from now (nothing once it ended).
    void after(platform::Duration delay, std::move_only_function<void()> fire);

    // Worker (MouseServiceWorker.cpp).
    static void runWorker(std::weak_ptr<MouseService> weak, std::shared_ptr<ClockSemaphore> wake);
    Requests takeRequests();
    // One turn of the worker: what the taken requests ask, and after the
    // wait timed out the minute's poll of every mouse.
    void serveRequests(const Requests& taken, bool timedOut);
    // Which device indexes a poll pings: those of the mice it found last, or
    // every index of every open interface.
    enum class Reach { found, everyIndex };
    std::vector<std::string> poll(Reach reach);
    std::vector<std::string> invertDrifted();
    // The mice that came online on an interface whose system sets their
    // wheel mode get a second look at their direction later.
    void scheduleWheelChecks(const std::vector<std::string>& cameOnline);
    // Re-reads the wheel directions of the mice whose look is due and sets
    // those that drifted from the wanted direction again.
    void checkWheels();
    void applyTo(const std::vector<std::string>& ids);
    void publish();
    bool isStopping();
    std::vector<Channel> liveChannels();
    static std::string onlineLine(const MouseInfo& info);

    // Diverted buttons (MouseServiceControls.cpp).
    void syncControls(Verify verify = Verify::no);
    std::optional<Controls> discoverControls(const Channel& channel, Byte device, const MouseInfo& info);
    void resetOthers(const Channel& channel, Byte device, Byte reprog, const std::vector<Hidpp::ControlInfo>& others,
                     const MouseInfo& info);
    void markStale(const HidppChannel* channel, Byte device);
    using Forgotten = std::vector<std::pair<std::string, std::string>>;  // (button, mouse id)
    // Under controlsLock: the diverted buttons an entry holds down, which the
    // caller is about to forget.
    static void noteHeld(const Controls& entry, const std::string& id, Forgotten& out);
    void tellForgotten(const Forgotten& forgotten);
    // Worker: the mice that came online again are set up afresh.
    void markReturned(const std::vector<std::string>& ids);
    void handleEvent(const HidppChannel* channel, const Hidpp::Bytes& report);
    std::optional<std::uint64_t> admitDivert(const std::string& id, const Channel& channel, Byte device, Byte reprog,
                                             const Hidpp::DivertWrite& write);

    // Reading (MouseServiceRead.cpp).
    // The feature's index; absent when the mouse lacks it or did not answer.
    static std::optional<Byte> indexOf(const Channel& channel, Byte device, std::uint16_t feature);
    MouseInfo read(const Channel& channel, Byte device, const std::string& id, const std::optional<MouseInfo>& known);
    void readBattery(const Channel& channel, Byte device, MouseInfo& info);
    void readDpi(const Channel& channel, Byte device, MouseInfo& info);
    // Onboard or host mode.
    void readOnboardMode(const Channel& channel, Byte device, MouseInfo& info);
    // A mouse that has SmartShift but did not answer keeps what was read
    // before, or shows the wheel as supported with its mode unknown.
    void readSmartShift(const Channel& channel, Byte device, MouseInfo& info);
    void readInvert(Wheel wheel, const Channel& channel, Byte device, MouseInfo& info);
    // The sensor's DPI list as the mouse sends it; empty without an answer.
    Hidpp::Bytes readDpiList(const Channel& channel, Byte device);
    std::optional<std::string> readName(const Channel& channel, Byte device);
    // The device says it is a keyboard (0x0005's device type); false without an answer.
    static bool readsAsKeyboard(const Channel& channel, Byte device);
    std::vector<std::int64_t> readSupportedRates(const Channel& channel, Byte device);
    void readReportRate(const Channel& channel, Byte device, MouseInfo& info);

    // Applying (MouseServiceApply.cpp).
    MouseInfo applyTo(const Channel& channel, Byte device, MouseInfo record, const std::optional<DeviceSettings>& settings);
    bool mayWrite(const MouseInfo& info, const std::string& what);
    HidppChannel::Reply write(const Channel& channel, Byte device, Byte featureIndex, Byte function,
                              Hidpp::ByteView args, const MouseInfo& info, const std::string& what);
    void setInvert(Wheel wheel, const Channel& channel, Byte device, MouseInfo& info, bool inverted);
    // Whether the mouse answered the write with an error (a lost answer is no refusal).
    enum class DpiAnswer { taken, refused, unanswered };
    DpiAnswer setDpi(const Channel& channel, Byte device, const MouseInfo& info, std::int64_t dpi);
    void setReportRate(const Channel& channel, Byte device, const MouseInfo& info, std::int64_t hz);

    // Signalled after every change of a request field.
    const std::shared_ptr<ClockSemaphore> wake;

    // Guards the request fields below, `published` and `channels_`.
    std::mutex gate;
    std::map<std::string, DeviceSettings> wanted;  // by model name
    bool applyRequested = false;
    bool refreshRequested = false;
    bool divertRequested = false;
    bool rereadRequested = false;
    bool wheelCheckRequested = false;
    Divert divert = Divert::forbidden;  // never allowed without write access
    OptionsPlus optionsPlus = OptionsPlus::notRunning;
    bool stopping = false;
    std::vector<MouseInfo> published;
    // Diverts a sync pass is writing or has written but not yet recorded in
    // `controls_`; restoreAll gives them back too.
    struct PendingDivert {
        std::uint64_t ticket = 0;
        std::string id;
        Channel channel;
        Byte device = 0;
        Byte reprog = 0;
        std::uint16_t cid = 0;
        bool rawXY = false;
    };
    std::vector<PendingDivert> pendingDiverts;
    std::uint64_t nextTicket = 1;

    const std::shared_ptr<platform::HidSystem> hid_;
    const std::shared_ptr<platform::Clock> clock_;

    std::mutex controlsLock_;
    std::map<std::string, Controls> controls_;  // by mouse id
    // What an entry that went (its interface closed, the mouse answered
    // elsewhere or came back after not answering) may have left diverted on
    // its mouse, by mouse id, until a new entry of that mouse takes it over:
    // a receiver plugged in again finds the mouse as it was. Given back at
    // quit on an interface where that mouse id lives again.
    struct Leftover {
        Byte device = 0;
        std::vector<Hidpp::ControlInfo> controls;
        std::set<std::uint16_t> cids;
    };
    std::map<std::string, Leftover> leftovers_;
    // Under controlsLock_: remembers what `entry` may leave diverted.
    void keepLeftover(const std::string& id, const Controls& entry);

    // The wheel switches posted by setWheelMode and not ended yet; shared
    // with them, since the last one may end after the service.
    struct Switches {
        std::mutex lock;
        std::condition_variable ended;
        int underWay = 0;
        void end();
    };
    const std::shared_ptr<Switches> switches_ = std::make_shared<Switches>();
    // stop() without waiting for the switches (the destructor, which one of
    // them may run).
    void halt();

    // Set by start() on the main thread.
    bool started_ = false;
    std::thread thread_;
    std::thread hidThread_;
    // Guarded by gate: written on the HID thread before start() returns.
    std::shared_ptr<platform::RunLoop> hidRunLoop_;
    std::shared_ptr<platform::HidManager> manager_;
    std::vector<Channel> channels_;  // in order of opening
    // HID thread only: interfaces already reported and not opened (skipped
    // or failed), so that a second report of the same one is not tried again.
    std::vector<std::shared_ptr<platform::HidDevice>> passedOver_;

    // Worker only.
    std::map<std::string, MouseInfo> known_;
    std::map<std::string, Slot> slots_;
    std::map<std::string, Channel> cabled_;
    std::string publishedJson_ = "[]";
    std::map<Wheel, std::set<std::string>> invertedHere_;
    // Online mice whose last ping got no answer at all: kept online until
    // the retry a refresh delay later settles it.
    std::map<std::string, Slot> missedPing_;  // where each was last found
    // Mice named by the fallback because their name could not be read: the
    // name is asked again at every poll, and the settings wait for it.
    std::set<std::string> unnamed_;
    // When each mouse's wheel direction is to be looked at again.
    std::map<std::string, platform::Instant> wheelChecks_;
    // Interfaces whose lost first probe of 0xFF was already retried early.
    std::set<Channel> cableRetried_;
};

}  // namespace kestrilo
