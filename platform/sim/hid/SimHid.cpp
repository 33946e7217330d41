/*
 * Keeps a table of virtual HID interfaces and turns calls on them (plugging, a moving hand, output
 * reports) into callbacks on the managers' run loops. A call that can cause callbacks takes
 * `sequence_`, then `mutex_`, changes the entry and collects deliveries; it drops `mutex_` and
 * hands them to `dispatch` with `sequence_` still held. The queued blocks hold the world and the
 * manager or device they check weakly, and test the state again when they run, since a device can
 * go or a manager can move in between. A request passes through the entry's faults, then the
 * virtual interface, then the noise, and is logged on the way.
 */
#include "platform/sim/hid/SimHid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/sim/hid/Scenario.h"
#include "platform/sim/hid/SimHidDevice.h"
#include "platform/sim/hid/SimHidManager.h"

namespace kestrilo::platform::sim {

namespace {

constexpr std::uint8_t longReportId = 0x11;
// Four header bytes (report id, device, feature index, function with software id) and 16 parameter
// bytes. `output` answers requests of exactly this length and only logs the others.
constexpr std::size_t longLength = 20;
constexpr std::size_t noisyLength = 64;
constexpr std::uint8_t error20 = 0xFF;
constexpr std::uint8_t error10 = 0x8F;
constexpr std::uint16_t gestureCid = 0x00C3;
constexpr std::uint16_t gestureTask = 0x00A9;
constexpr std::uint16_t modeShiftCid = 0x00C4;

// Byte 2 holds the feature index in an ordinary reply and the marker 0xFF or 0x8F in an error. The
// size test keeps shorter reports from being read past their end.
bool isError(const Report& r) { return r.size() > 2 && (r[2] == error20 || r[2] == error10); }

// Where an error report keeps the request's address byte, and where a reply does.
std::size_t addressAt(const Report& r) { return isError(r) ? 4 : 3; }

// Picks a device index that differs from the given one: 1 gives 2, 6 wraps round to 1, 0xFF gives
// 1, and anything else gives 0xFF.
std::uint8_t otherDevice(std::uint8_t device) {
    if (device >= 1 && device <= 6) return static_cast<std::uint8_t>(device % 6 + 1);
    return device == 0xFF ? 0x01 : 0xFF;
}

}  // namespace

// One interface with its plug state and test settings. Faults, noise and open status belong to the
// entry and not to the plug, so they outlast an unplug and a new plug.
struct SimHid::Entry {
    explicit Entry(VirtualInterfaceSpec spec) : iface(std::move(spec)) {}
    VirtualInterface iface;
    bool plugged = false;
    // Stays 0 until the first plug. Numbers are handed out from 1 across all the interfaces, so
    // two plugs do not share one.
    std::uint64_t generation = 0;  // of the current plug; handles of older plugs are dead
    std::vector<HidFault> faults;
    HidNoise noise;
    HidStatus openStatus;
};

// A block worked out under the state lock and queued after it is released. Holding the loop by
// shared pointer keeps it alive until then, even if the manager leaves it meanwhile.
struct SimHid::Delivery {
    std::shared_ptr<RunLoop> loop;
    Duration delay{};
    Block block;
};

// The constructor is private, which rules out `make_shared`. The world has to be owned by a shared
// pointer, because managers, handles and queued blocks reach it through `weak_from_this`.
std::shared_ptr<SimHid> SimHid::create() { return std::shared_ptr<SimHid>(new SimHid()); }

// Defined here because destroying `entries_` needs the complete `Entry`, which the header only
// declares.
SimHid::~SimHid() = default;

// --- HidSystem -------------------------------------------------------------

std::shared_ptr<HidManager> SimHid::createManager() {
    // The manager gets a weak pointer to the world and the world keeps a weak one to the manager,
    // so neither keeps the other alive.
    auto manager = std::make_shared<SimHidManager>(weak_from_this());
    std::lock_guard lock(mutex_);
    managers_.push_back(manager);
    return manager;
}

ListenEventAccess SimHid::listenEventAccess() const {
    std::lock_guard lock(mutex_);
    return access_;
}

bool SimHid::requestListenEventAccess() {
    std::lock_guard lock(mutex_);
    // Counts each call, also one made after the question is settled. Only an unknown access takes
    // on the prepared answer, so a denial stays until `setListenEventAccess` changes it.
    ++accessRequests_;
    if (access_ == ListenEventAccess::unknown && accessAnswer_) access_ = *accessAnswer_;
    return access_ == ListenEventAccess::granted;
}

void SimHid::setListenEventAccess(ListenEventAccess access) {
    std::lock_guard lock(mutex_);
    access_ = access;
}

void SimHid::setAccessAnswer(std::optional<ListenEventAccess> answer) {
    std::lock_guard lock(mutex_);
    accessAnswer_ = answer;
}

int SimHid::accessRequests() const {
    std::lock_guard lock(mutex_);
    return accessRequests_;
}

// --- Interfaces ------------------------------------------------------------

SimHid::Entry* SimHid::find(std::string_view key) {
    // Needs `mutex_` held. The pointer outlives later additions because the entries are allocated
    // one by one and are not erased, even when unplugged.
    for (auto& e : entries_) {
        if (e->iface.key() == key) return e.get();
    }
    return nullptr;
}

const SimHid::Entry* SimHid::find(std::string_view key) const { return const_cast<SimHid*>(this)->find(key); }

SimHid::Result SimHid::add(VirtualInterfaceSpec spec, bool plugged) {
    // `sequence_` comes before `mutex_` wherever both are taken; the reverse order in one method
    // could deadlock with the others.
    std::lock_guard order(sequence_);
    std::vector<Delivery> out;
    {
        std::lock_guard lock(mutex_);
        if (spec.key.empty()) return fail("an interface needs a key");
        // The key is checked before the spec is moved from. An unplugged interface still occupies
        // its key.
        if (find(spec.key)) return fail("interface " + spec.key + " exists already");
        entries_.push_back(std::make_unique<Entry>(std::move(spec)));
        if (plugged) arrive(*entries_.back(), out);
    }
    dispatch(std::move(out));
    return {};
}

SimHid::Result SimHid::loadScenario(std::string_view json) {
    auto scenario = KESTRILO_TRY(parseScenario(json));
    for (auto& device : scenario) {
        // The whole text is parsed before anything is added, but the devices are then added one by
        // one. If the third has a key in use, the first two stay.
        if (auto added = add(std::move(device.spec), device.plugged); !added) return added;
    }
    return {};
}

SimHid::Result SimHid::loadScenarioFile(const std::string& path) {
    // Without blocking on a pipe, and only a regular file: a device would
    // never end.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(Error::fromErrno("open " + path));
    struct stat attributes {};
    if (::fstat(fd, &attributes) != 0 || !S_ISREG(attributes.st_mode)) {
        ::close(fd);
        return fail("open " + path + ": not a regular file");
    }
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The error is built before `close`, which may itself change `errno`.
            auto error = Error::fromErrno("read " + path);
            ::close(fd);
            return std::unexpected(error);
        }
        if (got == 0) break;
        // Appended by length, so a zero byte in the file does not cut the text short; judging it
        // is left to the parser.
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return loadScenario(text);
}

SimHid::Result SimHid::plug(std::string_view key) {
    std::lock_guard order(sequence_);
    std::vector<Delivery> out;
    {
        std::lock_guard lock(mutex_);
        Entry* e = find(key);
        if (!e) return fail("no interface " + std::string(key));
        // A second plug is refused and not ignored: `arrive` would give the entry a new generation
        // and strand the handles of the current one.
        if (e->plugged) return fail(std::string(key) + " is plugged in already");
        arrive(*e, out);
    }
    dispatch(std::move(out));
    return {};
}

SimHid::Result SimHid::unplug(std::string_view key) {
    std::lock_guard order(sequence_);
    std::vector<Delivery> out;
    {
        std::lock_guard lock(mutex_);
        Entry* e = find(key);
        if (!e) return fail("no interface " + std::string(key));
        if (!e->plugged) return fail(std::string(key) + " is not plugged in");
        leave(*e, out);
    }
    dispatch(std::move(out));
    return {};
}

bool SimHid::isPlugged(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(key);
    return e && e->plugged;
}

std::vector<std::string> SimHid::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e->iface.key());
    return out;
}

// --- Managers and handles (lock held) -------------------------------------

std::vector<std::shared_ptr<SimHidManager>> SimHid::liveManagers() {
    std::vector<std::shared_ptr<SimHidManager>> live;
    // Sweeps out dead managers, then returns strong pointers, so that none of the rest can vanish
    // while the caller walks the list.
    std::erase_if(managers_, [](const std::weak_ptr<SimHidManager>& w) { return w.expired(); });
    for (const auto& w : managers_) {
        if (auto m = w.lock()) live.push_back(std::move(m));
    }
    return live;
}

std::shared_ptr<SimHidDevice> SimHid::handleFor(Entry& e, const std::shared_ptr<SimHidManager>& manager) {
    // Keyed by generation, so a manager sees the same handle for as long as the device stays
    // plugged and a new one after a replug. The lookup inserts an empty slot, which is filled just
    // below.
    auto& handle = manager->handles_[e.generation];
    if (!handle) {
        handle = std::make_shared<SimHidDevice>(weak_from_this(), manager, e.iface.key(), e.generation,
                                                e.iface.properties());
    }
    return handle;
}

SimHid::Delivery SimHid::announce(const std::shared_ptr<SimHidManager>& manager,
                                  std::shared_ptr<SimHidDevice> device, Announcement what) {
    // The device is captured by strong pointer: on removal `leave` has already erased it from the
    // manager's handles, and the handler still has to receive it.
    return {manager->loop_, {}, [weak = std::weak_ptr(manager), device = std::move(device), what, world = weak_from_this()] {
                auto self = world.lock();
                auto m = weak.lock();
                if (!self || !m) return;
                std::vector<std::shared_ptr<SimHidManager::Handler>> handlers;
                {
                    std::lock_guard lock(self->mutex_);
                    // Nothing for a manager unscheduled or moved meanwhile, and
                    // no arrival of a device already gone again.
                    if (!m->loop_ || !m->loop_->isCurrent()) return;
                    // Only arrivals are dropped for a removed device. If a plug and an unplug both
                    // happen before the loop runs, handlers get the removal alone.
                    if (what == Announcement::matched && device->removed_) return;
                    handlers = what == Announcement::matched ? m->matched_ : m->removed_;
                }
                for (const auto& h : handlers) {
                    // Tested just before each call and not when the list was copied, so a handler
                    // that an earlier one switched off is skipped.
                    if (h->active) h->call(device);
                }
            }};
}

// Makes sure the manager has a handle for each plugged interface that it matches. `Announce::none`
// stops there; `Announce::each` also queues an arrival, provided the manager has a loop.
void SimHid::matchAll(const std::shared_ptr<SimHidManager>& manager, Announce announceThem, std::vector<Delivery>& out) {
    for (auto& e : entries_) {
        if (!e->plugged || !manager->matches(e->iface.properties())) continue;
        auto device = handleFor(*e, manager);
        if (announceThem == Announce::each && manager->loop_) out.push_back(announce(manager, std::move(device), Announcement::matched));
    }
}

void SimHid::arrive(Entry& e, std::vector<Delivery>& out) {
    e.plugged = true;
    // Must be set before `handleFor`, which files the handle under this number. A stale handle of
    // plug 3 then fails the comparison in `open` and `output` once the entry is at plug 4.
    e.generation = nextGeneration_++;
    for (const auto& manager : liveManagers()) {
        if (!manager->matches(e.iface.properties())) continue;
        auto device = handleFor(e, manager);
        // A manager without a loop gets its handle but no callback; `scheduled` announces the
        // device to it later.
        if (manager->loop_) out.push_back(announce(manager, std::move(device), Announcement::matched));
    }
}

void SimHid::leave(Entry& e, std::vector<Delivery>& out) {
    e.plugged = false;
    for (const auto& manager : liveManagers()) {
        auto it = manager->handles_.find(e.generation);
        if (it == manager->handles_.end()) continue;
        // The copy keeps the handle alive across the erase. Marking it removed and closed makes
        // later `open` and `output` calls through it answer ENODEV, and stops reports already
        // queued for it.
        auto device = it->second;
        manager->handles_.erase(it);
        device->removed_ = true;
        device->open_ = false;
        if (manager->loop_) out.push_back(announce(manager, std::move(device), Announcement::removed));
    }
}

// Queues the reports for each open handle of this plug whose manager has a loop, so programs
// sharing a device also see the answers to each other's requests. On an unplugged interface the
// reports are lost.
void SimHid::broadcast(Entry& e, const std::vector<Report>& reports, Duration delay, std::vector<Delivery>& out) {
    if (!e.plugged) return;
    // Gone managers are swept by arrive and leave; a report only passes them.
    for (const auto& weakManager : managers_) {
        const auto manager = weakManager.lock();
        if (!manager) continue;
        auto it = manager->handles_.find(e.generation);
        if (it == manager->handles_.end() || !it->second->open_ || !manager->loop_) continue;
        for (const auto& original : reports) {
            Report report = original;
            // Pads before the id is stripped, so the two kinds of noise combine: a report of 20
            // bytes grows to 64 and then loses its first byte, leaving 63.
            if (e.noise.longReports && report.size() < noisyLength) report.resize(noisyLength, 0);
            // Read before the id byte may be erased, because handlers are still told the id
            // separately.
            const std::uint32_t reportId = report.empty() ? 0 : report[0];
            if (e.noise.withoutReportId && !report.empty()) report.erase(report.begin());
            out.push_back({manager->loop_, delay,
                           [weak = std::weak_ptr(it->second), reportId, report = std::move(report),
                            world = weak_from_this()] {
                               auto self = world.lock();
                               auto device = weak.lock();
                               if (!self || !device) return;
                               std::shared_ptr<const SimHidDevice::Handlers> handlers;
                               {
                                   std::lock_guard lock(self->mutex_);
                                   auto m = device->manager_.lock();
                                   // Checked again on delivery: the handle may have been closed or
                                   // removed, or its manager moved to another loop, since the
                                   // report was queued. Such a report is dropped.
                                   if (!device->open_ || device->removed_ || !m || !m->loop_ ||
                                       !m->loop_->isCurrent()) {
                                       return;
                                   }
                                   handlers = device->handlers_;
                               }
                               for (const auto& h : *handlers) {
                                   if (!h->active) continue;
                                   // A handler gets no more bytes than its own buffer holds: with
                                   // a buffer of 20, a padded report of 64 is cut back to 20.
                                   const std::size_t n = std::min(h->bufferLength, report.size());
                                   h->call(reportId, std::span<const std::uint8_t>(report.data(), n));
                               }
                           }});
        }
    }
}

void SimHid::dispatch(std::vector<Delivery> deliveries) {
    for (auto& d : deliveries) {
        // Immediate blocks keep their order in the loop's queue. A delayed one waits on a timer
        // counted from now, so answers to later requests can overtake it.
        if (d.delay > Duration::zero()) {
            // Invalidated with the loop; nothing to keep.
            (void)d.loop->addTimer(d.loop->clock().now() + d.delay, std::move(d.block));
        } else {
            d.loop->perform(std::move(d.block));
        }
    }
}

std::vector<std::shared_ptr<HidDevice>> SimHid::devicesFor(const std::shared_ptr<SimHidManager>& manager) {
    std::vector<Delivery> none;
    std::vector<std::shared_ptr<HidDevice>> out;
    std::lock_guard lock(mutex_);
    // Creates any handles still absent without announcing them. The list then follows the order in
    // which the interfaces were added.
    matchAll(manager, Announce::none, none);
    for (auto& e : entries_) {
        if (!e->plugged) continue;
        if (auto it = manager->handles_.find(e->generation); it != manager->handles_.end()) out.push_back(it->second);
    }
    return out;
}

void SimHid::scheduled(const std::shared_ptr<SimHidManager>& manager) {
    std::lock_guard order(sequence_);
    std::vector<Delivery> out;
    {
        std::lock_guard lock(mutex_);
        // Devices plugged in before the manager had a loop are announced here, so scheduling late
        // loses no arrival.
        matchAll(manager, Announce::each, out);
    }
    dispatch(std::move(out));
}

HidStatus SimHid::open(SimHidDevice& device) {
    std::lock_guard lock(mutex_);
    const Entry* e = find(device.key_);
    // The handle must belong to the present plug, not merely to a key that is plugged in again.
    // This comes first, so a dead handle reports ENODEV whatever open status is set.
    if (device.removed_ || !e || !e->plugged || e->generation != device.generation_) return HidStatus::fromErrno(ENODEV);
    if (!e->openStatus.ok()) return e->openStatus;
    if (e->iface.kind() == VirtualInterface::Kind::bluetoothMouse && access_ != ListenEventAccess::granted) {
        return HidStatus::fromErrno(EACCES);
    }
    device.open_ = true;
    return HidStatus::success();
}

// Checks the handle, logs the request, lets the first matching fault or the virtual interface
// decide the answer, and queues that answer with its decoys. The status tells only whether the
// write worked; an error reply from the mouse still counts as a successful write.
HidStatus SimHid::output(SimHidDevice& device, std::uint32_t reportId, std::span<const std::uint8_t> bytes) {
    std::lock_guard order(sequence_);
    std::vector<Delivery> out;
    HidStatus status;
    {
        std::lock_guard lock(mutex_);
        Entry* e = find(device.key_);
        if (device.removed_ || !e || !e->plugged || e->generation != device.generation_) {
            return HidStatus::fromErrno(ENODEV);
        }
        if (!device.open_) return HidStatus::fromErrno(EBADF);
        // The buffer has to carry the report id as its first byte as well, and the two must agree.
        if (bytes.empty() || bytes[0] != (reportId & 0xFF)) return HidStatus::fromErrno(EINVAL);

        SimHidRequest entry;
        entry.interface = e->iface.key();
        if (bytes.size() >= 4) {
            entry.device = bytes[1];
            entry.featureIndex = bytes[2];
            entry.feature = e->iface.featureOf(bytes[1], bytes[2]);
            // Byte 3 packs two values: 0x1D is function 1 with software id 0x0D.
            entry.function = bytes[3] >> 4;
            entry.softwareId = bytes[3] & 0x0F;
        }
        if (bytes.size() > 4) entry.params.assign(bytes.begin() + 4, bytes.end());
        // The log holds 16 parameter bytes whatever was sent: shorter requests are padded with
        // zeros, longer ones cut.
        entry.params.resize(longLength - 4, 0);
        // Other reports are accepted, logged as ignored and left unanswered. Returning before the
        // fault search means that they use up no fault.
        if (bytes[0] != longReportId || bytes.size() != longLength) {
            entry.outcome = SimHidRequest::Outcome::ignored;
            record(std::move(entry));
            return HidStatus::success();
        }

        std::optional<HidFault> fault;
        for (auto it = e->faults.begin(); it != e->faults.end(); ++it) {
            // A field absent from the fault matches any request, so a fault with none of the three
            // set hits the next request, whatever it is.
            if ((it->device && *it->device != entry.device) || (it->feature && it->feature != entry.feature) ||
                (it->function && *it->function != entry.function)) {
                continue;
            }
            // Copied first, since the erase below would leave `it` dangling. With `times` at 2 the
            // first hit leaves 1 and the second removes the fault; without `times` it stays until
            // cleared.
            fault = *it;
            if (it->times && --*it->times <= 0) e->faults.erase(it);
            break;
        }

        std::optional<Report> reply;
        Duration delay{};
        using Kind = HidFault::Kind;
        // The first four kinds keep the request from the virtual interface, so a set command hit
        // by one of them changes nothing in the mouse.
        if (fault && fault->kind == Kind::writeFails) {
            entry.outcome = SimHidRequest::Outcome::writeFailed;
            status = HidStatus::fromErrno(fault->status);
        } else if (fault && fault->kind == Kind::silence) {
            entry.outcome = SimHidRequest::Outcome::unanswered;
        } else if (fault && fault->kind == Kind::hidpp20Error) {
            // A long error report: the marker sits in byte 2, which moves the feature index to
            // byte 3 and the address byte to 4, where `addressAt` looks for it. The rest is zeros.
            reply = Report{longReportId, bytes[1], error20, bytes[2], bytes[3], fault->code};
            reply->resize(longLength, 0);
        } else if (fault && fault->kind == Kind::hidpp10Error) {
            reply = Report{0x10, bytes[1], error10, bytes[2], bytes[3], fault->code, 0x00};
        } else {
            // A late request is carried out at once and only its reply waits, so the mouse state
            // changes before the host hears of it.
            reply = e->iface.answer(bytes);
            if (fault && fault->kind == Kind::late) delay = fault->delay;
        }
        if (reply) {
            // The error test comes first, so an error reply that is also late is logged as an
            // error.
            entry.outcome = isError(*reply) ? SimHidRequest::Outcome::error
                            : delay > Duration::zero() ? SimHidRequest::Outcome::late
                                                       : SimHidRequest::Outcome::answered;
        } else if (entry.outcome == SimHidRequest::Outcome::answered) {
            entry.outcome = SimHidRequest::Outcome::unanswered;
        }
        // Logged before anything is queued, so a handler that receives the reply already finds the
        // request in the log.
        record(std::move(entry));

        if (reply) {
            std::vector<Report> reports;
            const Report& r = *reply;
            const std::size_t at = addressAt(r);
            // The decoys go out ahead of the true reply, and each differs from it in one field. A
            // reader that matches too loosely takes a decoy first.
            if (e->noise.otherDevice) {
                Report copy = r;
                copy[1] = otherDevice(r[1]);
                reports.push_back(std::move(copy));
            }
            if (e->noise.otherFunction) {
                Report copy = r;
                // Adds one to the function and keeps the software id: 0x1D becomes 0x2D. Function
                // 15 wraps to 0 in the cast, so 0xFD becomes 0x0D.
                copy[at] = static_cast<std::uint8_t>(((r[at] >> 4) + 1) << 4 | (r[at] & 0x0F));
                reports.push_back(std::move(copy));
            }
            if (e->noise.otherSoftwareId) {
                Report copy = r;
                // Uses 0x0E unless that is the request's own id, and then 0x0D, so the decoy's id
                // differs from the real one.
                const std::uint8_t other = (r[at] & 0x0F) == 0x0E ? 0x0D : 0x0E;
                copy[at] = static_cast<std::uint8_t>((r[at] & 0xF0) | other);
                reports.push_back(std::move(copy));
            }
            reports.push_back(r);
            broadcast(*e, reports, delay, out);
        }
    }
    dispatch(std::move(out));
    return status;
}

// --- Mice ------------------------------------------------------------------

std::expected<std::pair<SimHid::Entry*, std::uint8_t>, Error> SimHid::mouseAt(std::string_view key,
                                                                              std::optional<std::uint8_t> index) {
    Entry* e = find(key);
    if (!e) return fail("no interface " + std::string(key));
    // Settles an absent index and rejects one that has no mouse. Callers rely on this when they
    // use `iface.mouse` without a null test.
    const auto at = e->iface.resolve(index);
    if (!at) return fail("no mouse on " + std::string(key) + (index ? " at that index" : ""));
    return std::pair{e, *at};
}

template <typename MouseAction>
SimHid::Result SimHid::actOnMouse(std::string_view key, std::optional<std::uint8_t> index, const MouseAction& act) {
    std::lock_guard order(sequence_);
    std::vector<Delivery> out;
    {
        std::lock_guard lock(mutex_);
        auto at = KESTRILO_TRY(mouseAt(key, index));
        // When the action fails, the deliveries collected so far are discarded and nothing reaches
        // the loops.
        if (auto done = act(*at.first, at.second, out); !done) return done;
    }
    dispatch(std::move(out));
    return {};
}

SimHid::Result SimHid::connect(std::string_view key, std::optional<std::uint8_t> index) {
    return actOnMouse(key, index, [&](Entry& e, std::uint8_t i, std::vector<Delivery>& out) -> Result {
        if (!e.iface.hasLink())
            return fail(std::string(key) + " has no radio link: plug it in instead");
        // Works on an unplugged interface too: the link changes, but `broadcast` drops the
        // notification. No note means that there is nothing to send.
        if (auto note = e.iface.connect(i)) broadcast(e, {*note}, {}, out);
        return {};
    });
}

SimHid::Result SimHid::disconnect(std::string_view key, std::optional<std::uint8_t> index) {
    return actOnMouse(key, index, [&](Entry& e, std::uint8_t i, std::vector<Delivery>& out) -> Result {
        if (!e.iface.hasLink())
            return fail(std::string(key) + " has no radio link: unplug it instead");
        if (auto note = e.iface.disconnect(i)) broadcast(e, {*note}, {}, out);
        return {};
    });
}

SimHid::Result SimHid::pair(std::string_view key, std::uint8_t index, VirtualMouseSpec mouse) {
    // Takes only the state lock, since pairing queues no report: listeners are not told of the new
    // mouse.
    std::lock_guard lock(mutex_);
    Entry* e = find(key);
    if (!e) return fail("no interface " + std::string(key));
    if (!e->iface.pair(index, std::move(mouse))) {
        return fail("mice pair with receivers, at indexes 1 to 6");
    }
    return {};
}

SimHid::Result SimHid::editMouse(std::string_view key, std::optional<std::uint8_t> index,
                                 const std::function<void(VirtualMouseSpec&)>& edit) {
    std::lock_guard lock(mutex_);
    auto at = KESTRILO_TRY(mouseAt(key, index));
    // The callback runs with `mutex_` held, and that lock is not recursive: calling back into this
    // object from it would deadlock. No report is sent about the change.
    edit(at.first->iface.mouse(at.second)->state());
    return {};
}

SimHid::Result SimHid::press(std::string_view key, std::optional<std::uint8_t> index, std::uint16_t cid) {
    return useControl(key, index, cid, true);
}

SimHid::Result SimHid::release(std::string_view key, std::optional<std::uint8_t> index, std::uint16_t cid) {
    return useControl(key, index, cid, false);
}

SimHid::Result SimHid::useControl(std::string_view key, std::optional<std::uint8_t> index, std::uint16_t cid,
                                  bool down) {
    return actOnMouse(key, index, [&](Entry& e, std::uint8_t i, std::vector<Delivery>& out) -> Result {
        auto* mouse = e.iface.mouse(i);
        if (!mouse->state().control(cid)) return fail("the mouse has no such control");
        // Tested before the mouse is touched, so a refused press or release leaves its state as it
        // was.
        if (!e.plugged || !e.iface.isConnected(i)) return fail("the mouse is not connected");
        broadcast(e, down ? mouse->press(i, cid) : mouse->release(i, cid), {}, out);
        return {};
    });
}

SimHid::Result SimHid::move(std::string_view key, std::optional<std::uint8_t> index, std::int32_t dx, std::int32_t dy) {
    return actOnMouse(key, index, [&](Entry& e, std::uint8_t i, std::vector<Delivery>& out) -> Result {
        // A mouse out of reach is refused before its `move` runs, so a failed call leaves no
        // motion behind.
        if (!e.plugged || !e.iface.isConnected(i)) return fail("the mouse is not connected");
        broadcast(e, e.iface.mouse(i)->move(i, dx, dy), {}, out);
        return {};
    });
}

std::optional<std::uint16_t> SimHid::control(std::string_view key, std::optional<std::uint8_t> index,
                                             std::string_view button) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    const auto at = e->iface.resolve(index);
    if (!at) return std::nullopt;
    const auto& mouse = e->iface.mouse(*at)->state();
    if (button == "gesture") {
        // The fixed control wins over the task. Only without it does the search take the first
        // control in list order that has the gesture task.
        if (mouse.control(gestureCid)) return gestureCid;
        for (const auto& c : mouse.controls) {
            if (c.taskId == gestureTask) return c.cid;
        }
        return std::nullopt;
    }
    if (button == "modeShift") return mouse.control(modeShiftCid) ? std::optional(modeShiftCid) : std::nullopt;
    // Without a prefix the digits are decimal, so "83" and "0x53" name the same control. The
    // prefix is stripped because `from_chars` does not accept it.
    std::string_view digits = button;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint16_t cid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cid, base);
    // The whole text must be a number that fits 16 bits: "0x10000" overflows, "83x" leaves a rest
    // and "0x" has no digits, so each gives no control.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return mouse.control(cid) ? std::optional(cid) : std::nullopt;
}

bool SimHid::isConnected(std::string_view key, std::uint8_t index) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(key);
    // Asks about the link alone. `useControl` and `move` also require the interface to be plugged
    // in.
    return e && e->iface.isConnected(index);
}

std::optional<VirtualMouseSpec> SimHid::mouseState(std::string_view key, std::optional<std::uint8_t> index) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    const auto at = e->iface.resolve(index);
    if (!at) return std::nullopt;
    // Returns a copy, so the caller may read it after the lock is gone; changing it does not
    // affect the mouse.
    return e->iface.mouse(*at)->state();
}

std::optional<VirtualMouse::NativeInput> SimHid::nativeInput(std::string_view key,
                                                             std::optional<std::uint8_t> index) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    const auto at = e->iface.resolve(index);
    if (!at) return std::nullopt;
    return e->iface.mouse(*at)->native();
}

// --- Faults, noise, log ----------------------------------------------------

SimHid::Result SimHid::addFault(std::string_view key, HidFault fault) {
    std::lock_guard lock(mutex_);
    Entry* e = find(key);
    if (!e) return fail("no interface " + std::string(key));
    // Equal or overlapping faults queue up: after a write failure with `times` 1 and then a
    // silence with `times` 1, the first request fails and the second goes unanswered.
    e->faults.push_back(fault);
    return {};
}

SimHid::Result SimHid::clearFaults(std::string_view key) {
    std::lock_guard lock(mutex_);
    Entry* e = find(key);
    if (!e) return fail("no interface " + std::string(key));
    e->faults.clear();
    return {};
}

SimHid::Result SimHid::setNoise(std::string_view key, HidNoise noise) {
    std::lock_guard lock(mutex_);
    Entry* e = find(key);
    if (!e) return fail("no interface " + std::string(key));
    // Replaces the whole set of switches. Reports already queued keep their shape, because noise
    // is applied when they are made.
    e->noise = noise;
    return {};
}

SimHid::Result SimHid::setOpenStatus(std::string_view key, HidStatus status) {
    std::lock_guard lock(mutex_);
    Entry* e = find(key);
    if (!e) return fail("no interface " + std::string(key));
    // Read only by `open`, so handles that are open already go on working.
    e->openStatus = status;
    return {};
}

void SimHid::record(SimHidRequest request) {
    log_.push_back(std::move(request));
    // One request enters at a time, so dropping a single old one is enough to hold the limit.
    if (log_.size() > requestsKept) log_.pop_front();
}

std::vector<SimHidRequest> SimHid::requests() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

void SimHid::clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

}  // namespace kestrilo::platform::sim
