/*
 * Turns published mouse lists into at most one low-battery card at a time. alertBattery() takes
 * the due alerts from batteryLevels and either shows the lowest or parks it in pendingAlert, where
 * the repeating pendingCheck timer calls recheck() until the front is no longer full screen.
 * Alerts and previews both end in showBatteryAlert(), which replaces the panel and, if there is a
 * notice service, posts a notice too. noticeMouse_ ties that notice to a mouse, so that charging
 * can withdraw it.
 */
#include "app/shell/BatteryAlerts.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/shell/MenuBarLogo.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"
#include "platform/ControlCommands.h"

namespace kestrilo {

std::shared_ptr<BatteryAlerts> BatteryAlerts::create(Environment environment) {
    return std::shared_ptr<BatteryAlerts>(new BatteryAlerts(std::move(environment)));
}

void BatteryAlerts::stopRecheck() {
    if (pendingCheck) pendingCheck->invalidate();
    // Emptied as well as invalidated, since alertBattery() starts a timer only when this pointer
    // is null.
    pendingCheck.reset();
}

void BatteryAlerts::alertBattery(const std::vector<MouseInfo>& mice) {
    if (noticeMouse_) {
        // noticeMouse_ is set only when notices exists, so the pointer needs no test below. A
        // mouse absent from the list leaves its notice standing.
        auto shown = std::find_if(mice.begin(), mice.end(), [&](const MouseInfo& m) { return m.id == *noticeMouse_; });
        if (shown != mice.end() && shown->charging) {
            environment_.notices->withdraw();
            noticeMouse_.reset();
        }
    }
    // Done before any new alert is considered, so a mouse put on charge during a full-screen
    // session gets no card afterwards. A mouse absent from the list keeps its held alert.
    if (pendingAlert) {
        auto held = std::find_if(mice.begin(), mice.end(), [&](const MouseInfo& m) { return m.id == pendingAlert->id; });
        if (held != mice.end() && held->charging) {
            pendingAlert.reset();
            stopRecheck();
        }
    }
    const auto due = batteryLevels.update(mice);
    // A held alert survives this return and goes on waiting for recheck().
    if (due.empty()) return;
    // The first of the lowest.
    const BatteryAlert chosen = *std::min_element(
        due.begin(), due.end(), [](const BatteryAlert& a, const BatteryAlert& b) { return a.battery < b.battery; });

    if (environment_.isFrontFullscreen && environment_.isFrontFullscreen()) {
        // The latest choice replaces one already held, while a running timer is kept, so new lists
        // don't push the next check back.
        pendingAlert = chosen;
        if (!pendingCheck) {
            auto& loop = *environment_.panel.loop;
            std::weak_ptr<BatteryAlerts> weak = weak_from_this();
            pendingCheck = loop.addRepeatingTimer(loop.clock().now() + recheckInterval, recheckInterval, [weak] {
                if (auto self = weak.lock()) self->recheck();
            });
        }
        Diag::log([] { return std::string("battery: alert deferred (fullscreen)"); });
        return;
    }
    // The card shown now supersedes a held one, which recheck() would otherwise bring up later
    // over it.
    pendingAlert.reset();
    stopRecheck();
    showFor(chosen);
}

void BatteryAlerts::recheck() {
    if (!pendingAlert) return;
    // Leaves the alert and the repeating timer in place for another try in 15 s.
    if (environment_.isFrontFullscreen && environment_.isFrontFullscreen()) return;
    // Copied first, because the reset below destroys the held value.
    const BatteryAlert alert = *pendingAlert;
    pendingAlert.reset();
    stopRecheck();
    showFor(alert);
}

void BatteryAlerts::showFor(const BatteryAlert& alert) {
    showAlert(alert);
    // Must follow showAlert(): on its way showBatteryAlert() clears noticeMouse_, which would lose
    // the id.
    if (environment_.notices) noticeMouse_ = alert.id;
}

void BatteryAlerts::showAlert(const BatteryAlert& alert) {
    Diag::log([&] { return fmt::format("battery: alert {} {}%", alert.name, alert.battery); });
    showBatteryAlert(alert.name, alert.battery);
}

void BatteryAlerts::previewBatteryAlert() {
    std::string name = previewName;
    std::int64_t battery = previewBattery;
    // An unset callback, an empty optional and a list without an online mouse that has a level all
    // leave the sample values in place.
    if (auto mice = environment_.publishedMice ? environment_.publishedMice() : std::nullopt) {
        auto mouse = std::find_if(mice->begin(), mice->end(), [](const MouseInfo& m) { return m.online && m.battery; });
        if (mouse != mice->end()) {
            name = mouse->name;
            battery = *mouse->battery;
        }
    }
    Diag::log([&] { return fmt::format("battery: preview {} {}%", name, battery); });
    showBatteryAlert(name, battery);
}

void BatteryAlerts::showBatteryAlert(const std::string& name, std::int64_t battery) {
    // Closing runs the old panel's onClose, which empties batteryAlert before the new panel is
    // stored.
    if (batteryAlert && !batteryAlert->closed()) batteryAlert->close();
    auto panel = BatteryAlertPanel::create(name, battery, environment_.panel);
    std::weak_ptr<BatteryAlerts> weakSelf = weak_from_this();
    // The panel owns onClose, so a strong pointer to it in there would be a cycle that keeps it
    // alive. The comparison inside lets a panel clear batteryAlert only while it is still the
    // current one.
    std::weak_ptr<BatteryAlertPanel> weakPanel = panel;
    panel->onClose = [weakSelf, weakPanel] {
        auto self = weakSelf.lock();
        auto closing = weakPanel.lock();
        if (self && closing && self->batteryAlert == closing) self->batteryAlert.reset();
    };
    batteryAlert = panel;
    panel->show();
    // The notice's duration adds up to 150 + 4000 + 300 = 4450 ms, the panel's whole life.
    if (environment_.notices) {
        // A preview or an alert of another mouse: not withdrawn by charging.
        noticeMouse_.reset();
        // The servers put a notification's picture into an icon's square
        // slot beside its text, which already says what the card does: the
        // program's icon reads there, the whole card would be a sliver.
        environment_.notices->show({name, panel->card.detail(), MenuBarLogo::icon(noticeIconPixels),
                                    BatteryAlertPanel::fadeInDuration + BatteryAlertPanel::showingDuration +
                                        BatteryAlertPanel::fadeOutDuration});
    }
}

std::vector<platform::Subscription> BatteryAlerts::registerCommands(platform::ControlCommands& commands,
                                                                    std::filesystem::path pictureFolder) {
    using Json = nlohmann::json;
    using Answer = platform::ControlCommands::Answer;
    // The handlers may outlive this object: each locks the weak pointer when it runs and answers
    // with an error if the object is gone.
    std::weak_ptr<BatteryAlerts> weak = weak_from_this();
    std::vector<platform::Subscription> subs;
    subs.push_back(commands.addSync(
        "batteryPanel", "the low-battery panel on screen, and its picture now in battery-panel.png",
        [weak, pictureFolder](const Json&) -> Answer {
            auto self = weak.lock();
            if (!self) return platform::fail("no battery alerts");
            // "held" and "panel" are JSON null when there is nothing to tell, so both keys are
            // present in a successful answer.
            Json answer{{"held", self->pendingAlert ? Json{{"name", self->pendingAlert->name},
                                                           {"battery", self->pendingAlert->battery}}
                                                     : Json()}};
            const auto& panel = self->batteryAlert;
            if (!panel) {
                answer["panel"] = Json();
                return answer;
            }
            const auto frame = panel->frame();
            const auto origin = panel->cardOrigin();
            Json state{{"name", panel->card.name()},
                       {"detail", panel->card.detail()},
                       {"frame", {frame.x, frame.y, frame.width, frame.height}},
                       {"cardAlpha", panel->cardAlpha()},
                       {"cardOrigin", {origin.x, origin.y}},
                       {"visible", panel->visible()},
                       {"level", BatteryAlertPanel::windowLevel},
                       {"ignoresMouseEvents", panel->ignoresMouseEvents()},
                       {"barColor", panel->card.glyph().barColor == BatteryCard::bad ? "bad" : "warn"}};
            auto picture = panel->png();
            if (!picture) return platform::fail("cannot draw the panel: " + picture.error().message);
            const auto file = pictureFolder / "battery-panel.png";
            // A failed write ends the handler with its error, so "picture" names only a file that
            // was written.
            KESTRILO_TRY(FileSystem::writeAtomically(file, *picture));
            state["picture"] = file.string();
            answer["panel"] = std::move(state);
            return answer;
        }));
    // Comes as the preview notification does, through the main loop: while a
    // modal alert of start-up waits, it waits too.
    subs.push_back(commands.add(
        "batteryPreview", "shows a sample low-battery card",
        [weak](const Json&, platform::ControlCommands::Reply reply) {
            auto self = weak.lock();
            if (!self) return reply(platform::fail("no battery alerts"));
            auto loop = self->environment_.panel.loop;
            // Locks again inside, since the object may go between the posting and the run. The
            // reply follows the preview, so the card is already up when the caller hears back.
            loop->perform([weak, reply = std::move(reply)]() mutable {
                auto self = weak.lock();
                if (!self) return reply(platform::fail("no battery alerts"));
                self->previewBatteryAlert();
                reply(Json::object());
            });
        }));
    return subs;
}

}  // namespace kestrilo
