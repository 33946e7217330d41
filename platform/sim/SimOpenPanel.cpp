/*
 * Matches requested panels with answers, in order, through two queues under one mutex. begin()
 * adds a panel and answer() an answer; either can lead to finish(), which records the pair and
 * passes the completion to the run loop. refusal() decides whether a path fits a request, and
 * registerCommands() offers the same operations as control commands. Between calls at least one
 * queue is empty: answers are kept only while no panel shows.
 */
#include "platform/sim/SimOpenPanel.h"

#include <fnmatch.h>
#include <unistd.h>

#include "platform/ControlCommands.h"

namespace kestrilo::platform {

namespace fs = std::filesystem;

SimOpenPanel::SimOpenPanel(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}

void SimOpenPanel::begin(OpenPanelRequest request, Completion completion) {
    std::lock_guard lock(mutex_);
    panels_.push_back({std::move(request), std::move(completion)});
    // If another panel was already in front, no kept answers are left, so only a panel that comes
    // on screen at once has any to try.
    if (panels_.size() == 1) useKept();
}

std::optional<std::string> SimOpenPanel::refusal(const OpenPanelRequest& request, const fs::path& path) {
    if (!path.is_absolute()) return "the path must be absolute";
    std::error_code error;
    // Follows symbolic links, so a link is judged as file or folder by its target, while the name
    // tested below is the link's own. The error_code overload reports a missing item without
    // throwing.
    const auto status = fs::status(path, error);
    if (!fs::exists(status)) return "no such item";
    const std::string name = path.lexically_normal().filename().string();
    // The length test excludes a folder named just ".app"; "A.app" is the shortest name that
    // counts as a bundle.
    const bool bundle = fs::is_directory(status) && name.size() > 4 && name.ends_with(".app");
    if (fs::is_directory(status) && !bundle) {
        if (!request.chooseFolders) return "this panel chooses no folders";
    } else if (!request.chooseFiles) {
        return "this panel chooses no files";
    }
    // An empty list allows every kind. Otherwise one matching kind is enough, and folders have to
    // match as well.
    if (request.allowed.empty()) return std::nullopt;
    // Limited to regular files because execute permission on a folder means it may be entered.
    const bool executable = fs::is_regular_file(status) && ::access(path.c_str(), X_OK) == 0;
    for (const auto& kind : request.allowed) {
        if (kind.executables && executable) return std::nullopt;
        // With no flags the match is case-sensitive: "*.png" takes "a.png" but not "a.PNG".
        for (const auto& pattern : kind.patterns)
            if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return std::nullopt;
    }
    return "not a kind of item this panel allows";
}

std::expected<void, Error> SimOpenPanel::answer(Answer answer) {
    std::lock_guard lock(mutex_);
    if (panels_.empty()) {
        // Kept unchecked, as there is no request yet to hold it against; useKept() checks it when
        // a panel shows.
        kept_.push_back(std::move(answer));
        return {};
    }
    // Cancel fits any panel, so only a path is checked. A refused path leaves the panel on screen
    // for another answer.
    if (answer) {
        if (auto why = refusal(panels_.front().request, *answer)) return fail(std::move(*why));
    }
    finish(std::move(answer));
    useKept();
    return {};
}

void SimOpenPanel::finish(Answer answer) {
    // Taking the front of an empty deque is undefined, so callers make sure that a panel is
    // showing.
    Shown shown = std::move(panels_.front());
    panels_.pop_front();
    // Stores copies, because the answer is moved into the task next. The pair is therefore listed
    // before the completion has run.
    answered_.emplace_back(shown.request, answer);
    // Later, in the loop's default mode: a panel's answer waits for a modal
    // alert, and never runs inside the call that gave it.
    loop_->perform([completion = std::move(shown.completion), answer = std::move(answer)]() mutable {
        completion(std::move(answer));
    });
}

void SimOpenPanel::useKept() {
    while (!panels_.empty() && !kept_.empty()) {
        Answer kept = std::move(kept_.front());
        kept_.pop_front();
        // Drops the refused path and tries the next kept answer on the same panel: with a bad path
        // and then a Cancel kept, the panel is cancelled.
        if (kept && refusal(panels_.front().request, *kept)) continue;
        finish(std::move(kept));
    }
}

std::optional<OpenPanelRequest> SimOpenPanel::showing() const {
    std::lock_guard lock(mutex_);
    if (panels_.empty()) return std::nullopt;
    return panels_.front().request;
}

std::size_t SimOpenPanel::waiting() const {
    std::lock_guard lock(mutex_);
    // The empty case is separate because 0 - 1 would wrap to a huge unsigned number.
    return panels_.empty() ? 0 : panels_.size() - 1;
}

std::vector<std::pair<OpenPanelRequest, SimOpenPanel::Answer>> SimOpenPanel::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

std::vector<Subscription> SimOpenPanel::registerCommands(ControlCommands& commands) {
    using Json = nlohmann::json;
    using CommandAnswer = ControlCommands::Answer;
    auto toJson = [](const OpenPanelRequest& request) {
        Json allowed = Json::array();
        for (const auto& kind : request.allowed)
            allowed.push_back({{"name", kind.name},
                               {"patterns", kind.patterns},
                               {"mediaTypes", kind.mediaTypes},
                               {"executables", kind.executables}});
        return Json{{"title", request.title},
                    {"startFolder", request.startFolder.string()},
                    {"chooseFiles", request.chooseFiles},
                    {"chooseFolders", request.chooseFolders},
                    {"allowed", std::move(allowed)}};
    };
    std::vector<Subscription> subs;
    subs.push_back(commands.addSync(
        "openPanel", "the open panel on screen, how many wait behind it, and those answered before",
        [this, toJson](const Json&) -> CommandAnswer {
            Json answeredList = Json::array();
            for (const auto& [request, chosen] : answered()) {
                Json entry = toJson(request);
                // A null path marks a cancelled panel.
                entry["path"] = chosen ? Json(chosen->string()) : Json();
                answeredList.push_back(std::move(entry));
            }
            auto current = showing();
            return Json{{"showing", current ? toJson(*current) : Json()},
                        {"waiting", waiting()},
                        {"answered", std::move(answeredList)}};
        }));
    subs.push_back(commands.addSync(
        "openPanelAnswer",
        "answers the open panel with \"path\" (the item chosen) or \"cancel\": true, or keeps the answer for the "
        "next one",
        [this](const Json& request) -> CommandAnswer {
            Answer chosen;
            if (ControlCommands::has(request, "path")) {
                auto path = ControlCommands::string(request, "path");
                if (!path) return std::unexpected(path.error());
                chosen = fs::path(*path);
            } else if (ControlCommands::boolean(request, "cancel") != true) {
                return fail("give \"path\" (a text) or \"cancel\": true");
            }
            KESTRILO_TRY(answer(std::move(chosen)));
            return Json::object();
        }));
    return subs;
}

}  // namespace kestrilo::platform
