// Diverted buttons: discovering a mouse's reprogrammable controls, keeping
// the diverts in line with what is allowed, and turning their events into
// button presses and motion.

#include <algorithm>

#include <fmt/format.h>

#include "app/mouse/MouseService.h"
#include "core/gesture/GestureClassifier.h"
#include "core/hidpp/ControlNames.h"
#include "core/hidpp/ReprogControls.h"
#include "core/hidpp/SmartShift.h"
#include "core/store/Diag.h"

namespace kestrilo {

namespace {

std::string reason(const std::string& error) { return error.empty() ? "?" : error; }

std::optional<int> dpiForMotion(std::optional<std::int64_t> dpi) {
    if (!dpi) return std::nullopt;
    return static_cast<int>(std::clamp<std::int64_t>(*dpi, 0, 1'000'000));
}

}  // namespace

std::optional<MouseService::Controls> MouseService::discoverControls(const Channel& channel, Byte device,
                                                                     const MouseInfo& info) {
    Controls entry;
    entry.channel = channel;
    entry.device = device;

    // A lookup without an answer is not the same as a missing feature: the
    // mouse is asked again on the next sync instead of being left undiverted.
    const auto reprog = channel->featureIndex(device, Hidpp::Feature::reprogControlsV4);
    if (!reprog) return std::nullopt;
    entry.reprog = *reprog;

    if (entry.reprog) {
        const auto count = channel->call(device, *entry.reprog, Hidpp::ReprogControls::getCount);
        if (!count) return std::nullopt;
        const int n = (*count)[Hidpp::ReprogControls::countAt];
        std::vector<Hidpp::ControlInfo> all;
        for (int i = 0; i < n; ++i) {
            const Byte index[] = {static_cast<Byte>(i)};
            const auto reply = channel->call(device, *entry.reprog, Hidpp::ReprogControls::getControlInfo, index);
            if (!reply) return std::nullopt;
            const auto control = Hidpp::controlInfo(*reply);
            if (!control) return std::nullopt;
            all.push_back(*control);
            (Hidpp::button(*control) ? entry.controls : entry.others).push_back(*control);
        }
        Diag::log([&] {
            return fmt::format("mouse: {} {} controls: {}", info.id, info.name, Hidpp::describeControls(all));
        });
        Diag::log([&] {
            std::string divertable;
            for (const auto& control : entry.controls) {
                if (!control.divertable()) continue;
                const auto rule = Hidpp::button(control);
                if (!divertable.empty()) divertable += ", ";
                divertable += fmt::format("{} ({})", rule->button, rule->rule);
            }
            return fmt::format("mouse: {} {} divertable [{}]", info.id, info.name, divertable);
        });
    }

    const auto enhanced = channel->featureIndex(device, Hidpp::Feature::smartShiftEnhanced);
    if (!enhanced) return std::nullopt;
    if (*enhanced) {
        entry.wheel = Controls::WheelFeature{**enhanced, true};
    } else {
        const auto plain = channel->featureIndex(device, Hidpp::Feature::smartShift);
        if (!plain) return std::nullopt;
        if (*plain) entry.wheel = Controls::WheelFeature{**plain, false};
    }
    return entry;
}

std::optional<std::uint64_t> MouseService::admitDivert(const std::string& id, const Channel& channel, Byte device,
                                                       Byte reprog, const Hidpp::DivertWrite& write) {
    std::lock_guard lock(gate);
    // restoreAll may have given the buttons back since this pass began.
    if (divert == Divert::forbidden || optionsPlus == OptionsPlus::running) return std::nullopt;
    const auto ticket = nextTicket++;
    pendingDiverts.push_back({ticket, id, channel, device, reprog, write.cid, write.rawXY});
    return ticket;
}

void MouseService::syncControls(Verify verify) {
    Divert allowed = Divert::forbidden;
    OptionsPlus running = OptionsPlus::notRunning;
    {
        std::lock_guard lock(gate);
        allowed = divert;
        running = optionsPlus;
    }

    std::map<std::string, Controls> snapshot;
    const auto live = liveChannels();
    Forgotten forgotten;
    {
        std::lock_guard lock(controlsLock_);
        // An entry goes with its interface, or when the mouse answers
        // elsewhere. A mouse that merely stopped answering keeps it: its
        // controls may still be diverted, and are given back at quit.
        std::erase_if(controls_, [&](auto& entry) {
            const auto slot = slots_.find(entry.first);
            const bool closed = std::ranges::find(live, entry.second.channel) == live.end();
            const bool moved = slot != slots_.end() && (slot->second.channel != entry.second.channel ||
                                                       slot->second.device != entry.second.device);
            if (closed || moved) {
                noteHeld(entry.second, entry.first, forgotten);
                keepLeftover(entry.first, entry.second);
            }
            return closed || moved;
        });
        for (auto& [id, entry] : controls_) {
            entry.reachable = slots_.contains(id);
            entry.repollAsked = false;
        }
        snapshot = controls_;
    }
    tellForgotten(forgotten);

    for (const auto& [id, slot] : slots_) {
        if (isStopping()) return;
        const auto record = known_.find(id);
        if (record == known_.end()) continue;
        const MouseInfo& info = record->second;

        std::optional<Controls> found;
        if (auto it = snapshot.find(id); it != snapshot.end()) {
            found = it->second;
        } else {
            found = discoverControls(slot.channel, slot.device, info);
            if (found) {
                std::lock_guard lock(controlsLock_);
                if (auto left = leftovers_.find(id); left != leftovers_.end())
                    found->unsure.insert(left->second.cids.begin(), left->second.cids.end());
            }
        }
        if (!found) continue;
        Controls& entry = *found;
        // A mouse can lose its diverts without a word (a Bluetooth link that
        // dropped and came back between two polls): the minute pass reads
        // one diverted control back and sets the mouse up again if it forgot.
        if (verify == Verify::yes && entry.reprog && !entry.stale && !entry.diverted.empty() &&
            allowed == Divert::allowed && running == OptionsPlus::notRunning) {
            const auto cid = *entry.diverted.begin();
            const Byte cidBytes[] = {Hidpp::high(cid), Hidpp::low(cid)};
            const auto reporting =
                slot.channel->call(slot.device, *entry.reprog, Hidpp::ReprogControls::getControlReporting, cidBytes);
            if (reporting && ((*reporting)[Hidpp::ReprogControls::ReportingAt::flags] & Hidpp::mappingDiverted) == 0) {
                entry.stale = true;
                Forgotten lost;
                {
                    std::lock_guard lock(controlsLock_);
                    if (auto stored = controls_.find(id); stored != controls_.end()) {
                        noteHeld(stored->second, id, lost);
                        stored->second.held.clear();
                    }
                }
                tellForgotten(lost);
            }
        }

        // While diverting is forbidden, what the mouse may hold diverted
        // (`unsure`) is given back as if it had been taken.
        std::set<std::uint16_t> told = entry.diverted;
        if (allowed != Divert::allowed) told.insert(entry.unsure.begin(), entry.unsure.end());
        const auto writes = Hidpp::divertWrites(entry.controls, told,
                                                entry.stale ? Hidpp::Told::stale : Hidpp::Told::current, allowed, running);
        std::vector<std::uint16_t> givenBack;
        // While Logi Options+ runs, what is diverted is its business: the
        // system forgets what it diverted, so that the controls are set up
        // afresh once Options+ has gone.
        std::set<std::uint16_t> diverted = running == OptionsPlus::running ? std::set<std::uint16_t>{} : entry.diverted;
        std::set<std::uint16_t> unsure =
            running == OptionsPlus::running ? std::set<std::uint16_t>{} : entry.unsure;
        std::vector<std::uint64_t> tickets;
        bool divertTried = false;

        if (entry.reprog) {
            for (const auto& write : writes) {
                const std::string label =
                    fmt::format("{} control {:04X}", write.divert ? "divert" : "restore", write.cid);
                const auto args = write.args();
                HidppChannel::Reply result;
                {
                    // The permission check and the divert are one step on the
                    // channel, so restoreAll's give-backs come after it.
                    auto held = slot.channel->hold();
                    if (write.divert) {
                        const auto ticket = admitDivert(id, slot.channel, slot.device, *entry.reprog, write);
                        if (!ticket) continue;
                        tickets.push_back(*ticket);
                        divertTried = true;
                    }
                    result = slot.channel->call(slot.device, *entry.reprog,
                                                Hidpp::ReprogControls::setControlReporting, args);
                }
                Diag::log([&] {
                    return fmt::format("mouse: {} {}: set {}{}", id, info.name, label,
                                       result ? "" : fmt::format(" FAILED ({})", reason(result.error().message)));
                });
                if (write.divert) {
                    if (result) {
                        diverted.insert(write.cid);
                    } else {
                        diverted.erase(write.cid);
                    }
                    // An error answer is a refusal; silence may be a late yes.
                    if (!result && result.error().message == HidppChannel::noReply)
                        unsure.insert(write.cid);
                    else
                        unsure.erase(write.cid);
                } else if (result) {
                    diverted.erase(write.cid);
                    unsure.erase(write.cid);
                    givenBack.push_back(write.cid);
                }
            }
            if (divertTried) resetOthers(slot.channel, slot.device, *entry.reprog, entry.others, info);
        }

        Forgotten released;
        {
            std::lock_guard lock(controlsLock_);
            auto stored = controls_.find(id);
            if (stored != controls_.end() && !givenBack.empty()) {
                // A control given back while held reports its release to
                // nobody: its hold is let go here.
                Controls back = stored->second;
                std::erase_if(back.held, [&](std::uint16_t cid) { return std::ranges::find(givenBack, cid) == givenBack.end(); });
                noteHeld(back, id, released);
                std::erase_if(stored->second.held,
                              [&](std::uint16_t cid) { return std::ranges::find(givenBack, cid) != givenBack.end(); });
            }
            if (stored == controls_.end()) {
                // The new entry answers for what an earlier one left.
                leftovers_.erase(id);
                Controls fresh = entry;
                fresh.diverted = diverted;
                fresh.unsure = unsure;
                fresh.stale = false;
                fresh.dpi = info.dpi;
                controls_.emplace(id, std::move(fresh));
            } else {
                stored->second.diverted = diverted;
                stored->second.unsure = unsure;
                stored->second.dpi = info.dpi;
                // A reconnection seen while this pass ran must be served by the next.
                if (stored->second.staleMarks == entry.staleMarks) stored->second.stale = false;
            }
        }
        tellForgotten(released);
        if (!tickets.empty()) {
            std::lock_guard lock(gate);
            std::erase_if(pendingDiverts, [&](const PendingDivert& p) {
                return std::ranges::find(tickets, p.ticket) != tickets.end();
            });
        }
    }
}

void MouseService::resetOthers(const Channel& channel, Byte device, Byte reprog,
                               const std::vector<Hidpp::ControlInfo>& others, const MouseInfo& info) {
    for (const auto& control : others) {
        if (isStopping()) return;
        const Byte cid[] = {Hidpp::high(control.cid), Hidpp::low(control.cid)};
        const auto reporting = channel->call(device, reprog, Hidpp::ReprogControls::getControlReporting, cid);
        if (!reporting) {
            Diag::log([&] {
                return fmt::format("mouse: {} {}: control {:04X} reporting read FAILED ({})", info.id, info.name,
                                   control.cid, reason(reporting.error().message));
            });
            continue;
        }
        const auto args = Hidpp::cidResetArgs(control, *reporting);
        if (!args) continue;
        const auto result = channel->call(device, reprog, Hidpp::ReprogControls::setControlReporting, *args);
        Diag::log([&] {
            using namespace Hidpp::ReprogControls;
            return fmt::format("mouse: {} {}: reset control {:04X} left diverted by other software (flags {:02X}, "
                               "remap {:04X}){}",
                               info.id, info.name, control.cid, (*reporting)[ReportingAt::flags],
                               Hidpp::be16(*reporting, ReportingAt::remap),
                               result ? "" : fmt::format(" FAILED ({})", reason(result.error().message)));
        });
    }
}

void MouseService::keepLeftover(const std::string& id, const Controls& entry) {
    if (!entry.reprog) return;
    std::set<std::uint16_t> cids = entry.diverted;
    cids.insert(entry.unsure.begin(), entry.unsure.end());
    if (cids.empty()) return;
    Leftover& left = leftovers_[id];
    left.device = entry.device;
    left.controls = entry.controls;
    left.cids.insert(cids.begin(), cids.end());
}

void MouseService::noteHeld(const Controls& entry, const std::string& id, Forgotten& out) {
    for (const auto cid : entry.held) {
        if (!entry.diverted.contains(cid)) continue;
        if (auto name = Hidpp::button(cid, entry.controls)) out.emplace_back(std::string(*name), id);
    }
}

void MouseService::tellForgotten(const Forgotten& forgotten) {
    if (!onButtonForgotten) return;
    for (const auto& [button, id] : forgotten) onButtonForgotten(button, id);
}

void MouseService::markStale(const HidppChannel* channel, Byte device) {
    if (!channel) return;
    Forgotten forgotten;
    {
        std::lock_guard lock(controlsLock_);
        for (auto& [id, entry] : controls_) {
            if (entry.channel.get() != channel || entry.device != device) continue;
            entry.stale = true;
            noteHeld(entry, id, forgotten);
            entry.held.clear();
            ++entry.staleMarks;
        }
    }
    tellForgotten(forgotten);
}

void MouseService::markReturned(const std::vector<std::string>& ids) {
    Forgotten forgotten;
    {
        std::lock_guard lock(controlsLock_);
        for (const auto& id : ids) {
            auto it = controls_.find(id);
            if (it == controls_.end()) continue;
            // Back after not answering (a Bluetooth link that dropped sends
            // no notification): it may have forgotten its diverts, or be
            // another mouse paired at that index. It is set up afresh.
            noteHeld(it->second, id, forgotten);
            keepLeftover(id, it->second);
            controls_.erase(it);
        }
    }
    tellForgotten(forgotten);
}

void MouseService::handleEvent(const HidppChannel* channel, const Hidpp::Bytes& report) {
    if (report.size() < 2) return;
    OptionsPlus running = OptionsPlus::notRunning;
    {
        std::lock_guard lock(gate);
        running = optionsPlus;
    }

    std::string id;
    std::vector<std::string_view> released;
    std::vector<std::string_view> pressed;
    std::optional<std::pair<double, double>> motion;
    bool repoll = false;
    {
        std::lock_guard lock(controlsLock_);
        auto it = std::ranges::find_if(controls_, [&](const auto& entry) {
            return entry.second.channel.get() == channel && entry.second.device == report[Hidpp::At::device];
        });
        if (it == controls_.end() || !it->second.reprog) return;
        const auto event = Hidpp::controlEvent(report, *it->second.reprog);
        if (!event) return;
        Controls& entry = it->second;
        // The mouse missed a poll but is plainly there: find it again now
        // rather than at the next pass.
        if (!entry.reachable && !entry.repollAsked) {
            entry.repollAsked = true;
            repoll = true;
        }
        if (const auto* raw = event->asRawXY()) {
            const auto dpi = dpiForMotion(entry.dpi);
            motion.emplace(GestureClassifier::points(raw->dx, dpi), GestureClassifier::points(raw->dy, dpi));
        } else if (const auto* buttons = event->asButtons()) {
            // Copied only here: motion, the bulk of the reports, needs no id.
            id = it->first;
            const auto changes = Hidpp::buttonChanges(entry.held, buttons->held, entry.diverted, running);
            entry.held = buttons->held;
            for (const auto cid : changes.released) {
                if (auto name = Hidpp::button(cid, entry.controls)) released.push_back(*name);
            }
            for (const auto cid : changes.pressed) {
                if (auto name = Hidpp::button(cid, entry.controls)) pressed.push_back(*name);
            }
        }
    }
    // Releases first, so that a button handed from one control to another
    // never looks held twice.
    if (onButton) {
        for (const auto name : released) onButton(std::string(name), false, id);
        for (const auto name : pressed) onButton(std::string(name), true, id);
    }
    if (motion && onMove) onMove(motion->first, motion->second);
    if (repoll) requestRefresh();
}

void MouseService::restoreAll(OptionsPlus running) {
    std::vector<PendingDivert> pending;
    {
        std::lock_guard lock(gate);
        divert = Divert::forbidden;
        optionsPlus = running;
        pending = pendingDiverts;
    }
    std::map<std::string, Controls> snapshot;
    std::map<std::string, Leftover> leftovers;
    {
        std::lock_guard lock(controlsLock_);
        snapshot = controls_;
        leftovers = leftovers_;
    }

    struct GiveBack {
        std::string id;
        Channel channel;
        Byte device = 0;
        Byte reprog = 0;
        Hidpp::DivertWrite write;
    };
    std::vector<GiveBack> giveBacks;
    for (const auto& [id, entry] : snapshot) {
        // Logi Options+ may have diverted them for itself since.
        if (!entry.reprog || running == OptionsPlus::running) continue;
        std::set<std::uint16_t> told = entry.diverted;
        told.insert(entry.unsure.begin(), entry.unsure.end());
        for (const auto& write : Hidpp::divertWrites(entry.controls, told, Hidpp::Told::current,
                                                     Divert::forbidden, OptionsPlus::notRunning)) {
            giveBacks.push_back({id, entry.channel, entry.device, *entry.reprog, write});
        }
    }
    if (running == OptionsPlus::notRunning) {
        // Diverts of a sync pass still running, not yet in `controls_`.
        for (const auto& p : pending) {
            const bool listed = std::ranges::any_of(giveBacks, [&](const GiveBack& g) {
                return g.id == p.id && g.channel == p.channel && g.write.cid == p.cid;
            });
            if (!listed) giveBacks.push_back({p.id, p.channel, p.device, p.reprog, {p.cid, false, p.rawXY}});
        }
    }

    if (running == OptionsPlus::notRunning) {
        // What an entry that went may have left on a mouse found again on
        // an interface that is open now, not yet set up afresh there.
        const auto live = liveChannels();
        for (const auto& [id, left] : leftovers) {
            if (snapshot.contains(id)) continue;
            const auto channel = std::ranges::find_if(
                live, [&](const Channel& c) { return mouseIdOf(c->receiver(), left.device) == id; });
            if (channel == live.end()) {
                // Its receiver or cable is gone: nothing reaches it now.
                for (const auto cid : left.cids) {
                    Diag::log([&] {
                        return fmt::format("mouse: {}: restore control {:04X} on quit FAILED (not reachable)", id, cid);
                    });
                }
                continue;
            }
            auto reprog = (*channel)->featureIndex(left.device, Hidpp::Feature::reprogControlsV4);
            if (!reprog && reprog.error().message == HidppChannel::noReply)
                reprog = (*channel)->featureIndex(left.device, Hidpp::Feature::reprogControlsV4);
            if (!reprog || !*reprog) {
                for (const auto cid : left.cids) {
                    Diag::log([&] { return fmt::format("mouse: {}: restore control {:04X} on quit FAILED", id, cid); });
                }
                continue;
            }
            for (const auto& write : Hidpp::divertWrites(left.controls, left.cids, Hidpp::Told::current,
                                                         Divert::forbidden, OptionsPlus::notRunning)) {
                const bool listed = std::ranges::any_of(giveBacks, [&](const GiveBack& g) {
                    return g.id == id && g.channel == *channel && g.write.cid == write.cid;
                });
                if (!listed) giveBacks.push_back({id, *channel, left.device, **reprog, write});
            }
        }
    }

    for (const auto& g : giveBacks) {
        const auto args = g.write.args();
        auto result = g.channel->call(g.device, g.reprog, Hidpp::ReprogControls::setControlReporting, args,
                                      HidppChannel::requestTimeout);
        // A report lost on the way is sent once more: there is no later
        // chance to give the control back.
        if (!result && result.error().message == HidppChannel::noReply) {
            result = g.channel->call(g.device, g.reprog, Hidpp::ReprogControls::setControlReporting, args,
                                     HidppChannel::requestTimeout);
        }
        Diag::log([&] {
            return fmt::format("mouse: {}: restore control {:04X} on quit{}", g.id, g.write.cid,
                               result ? "" : " FAILED");
        });
    }

    std::lock_guard lock(controlsLock_);
    for (auto& [id, entry] : controls_) {
        entry.diverted.clear();
        entry.unsure.clear();
    }
    leftovers_.clear();
}

}  // namespace kestrilo
