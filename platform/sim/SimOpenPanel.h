#pragma once
// The simulated desktop's open panel. A panel stays on screen until someone
// answers it, from any thread: a test directly, or anyone through the
// control commands "openPanel" (the panel on screen, how many wait behind
// it, those answered before) and "openPanelAnswer" ("path": the item chosen,
// or "cancel": true). Panels asked for while one is on screen wait behind it
// in order. An answer given while no panel shows is kept for the next one,
// so that a scripted run can answer before the page asks; a kept path that
// the panel cannot choose is dropped then, as a wrong alert button is.
//
// A path is chosen as a real panel would let it be: an absolute path of an
// item that exists, a folder only where folders may be chosen (an
// application bundle, a "*.app" folder, counts as a file), and fitting one
// of the allowed kinds by its name or, for a kind of executables, by being a
// file this user may run. Media types are not looked at here.

#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/OpenPanel.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

class ControlCommands;

class SimOpenPanel final : public OpenPanel {
public:
    using Answer = std::optional<std::filesystem::path>;  // nothing: Cancel

    explicit SimOpenPanel(std::shared_ptr<RunLoop> loop);

    void begin(OpenPanelRequest request, Completion completion) override;

    // Answers the panel on screen, or keeps the answer for the next panel.
    // An error, and nothing answered, when the panel on screen cannot
    // choose that path.
    std::expected<void, Error> answer(Answer answer);

    [[nodiscard]] std::optional<OpenPanelRequest> showing() const;
    [[nodiscard]] std::size_t waiting() const;  // panels behind the one on screen
    // The panels answered so far with their answers, oldest first.
    [[nodiscard]] std::vector<std::pair<OpenPanelRequest, Answer>> answered() const;

    // Why the panel cannot choose `path`, or nothing when it can.
    [[nodiscard]] static std::optional<std::string> refusal(const OpenPanelRequest& request,
                                                            const std::filesystem::path& path);

    [[nodiscard]] std::vector<Subscription> registerCommands(ControlCommands& commands);

private:
    struct Shown {
        OpenPanelRequest request;
        Completion completion;
    };
    // With the lock held: ends the panel on screen with `answer`.
    void finish(Answer answer);
    // With the lock held: lets kept answers answer the panels now on screen.
    void useKept();

    std::shared_ptr<RunLoop> loop_;
    mutable std::mutex mutex_;
    std::deque<Shown> panels_;  // the front one is on screen
    std::deque<Answer> kept_;
    std::vector<std::pair<OpenPanelRequest, Answer>> answered_;
};

}  // namespace kestrilo::platform
