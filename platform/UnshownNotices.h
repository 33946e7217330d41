#pragma once
// The notices of a desktop that has nothing to show them with (an X11
// session without a session bus, so without a notification server): each
// one is reported as not shown, so that the log tells what the user never
// saw. Main thread.

#include <functional>
#include <string>
#include <utility>

#include "platform/Notices.h"

namespace kestrilo::platform {

class UnshownNotices final : public Notices {
public:
    using Report = std::function<void(const std::string& line)>;

    // `why`: what the desktop lacks, as the report says it.
    UnshownNotices(Report report, std::string why) : report_(std::move(report)), why_(std::move(why)) {}

    // Reports "notice: not shown (<why>): <title>: <body>".
    void show(const Notice& notice) override {
        if (report_) report_("notice: not shown (" + why_ + "): " + notice.title + ": " + notice.body);
    }
    void withdraw() override {}

private:
    Report report_;
    std::string why_;
};

}  // namespace kestrilo::platform
