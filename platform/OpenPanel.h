#pragma once
// The desktop's open panel: the user chooses one existing item, or cancels.
//
// `begin` shows the panel and returns at once; the answer comes later
// through the completion, which runs exactly once on the run loop the panel
// was made for (the program's main loop), in that loop's default mode, never
// inside `begin`. So while a modal alert waits in the loop's modal mode, an
// answered panel's completion waits for the alert to end. Should the panel
// not be shown at all (no desktop to show it, a refused request), the
// completion runs with nothing, as for a cancel.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::platform {

// A kind of item that may be chosen: its name as the panel shows it, and the
// names (glob patterns on the last path component, "*.app") or media types
// ("application/x-desktop") that belong to it. An item fits the kind when it
// matches any pattern or has any of the media types, or, for a kind of
// `executables`, when it is a file this user may run (a panel that can only
// look at names and media types shows those of programs).
struct OpenPanelFilter {
    std::string name;
    std::vector<std::string> patterns;
    std::vector<std::string> mediaTypes;
    bool executables = false;

    friend bool operator==(const OpenPanelFilter&, const OpenPanelFilter&) = default;
};

struct OpenPanelRequest {
    std::string title;
    std::filesystem::path startFolder;  // where the panel opens; empty: the desktop's choice
    bool chooseFiles = true;            // ordinary files, and application bundles ("*.app" folders)
    bool chooseFolders = false;
    std::vector<OpenPanelFilter> allowed;  // empty: any item

    friend bool operator==(const OpenPanelRequest&, const OpenPanelRequest&) = default;
};

// Applications as a desktop lists them: desktop entries and application
// bundles ("*.app" folders).
inline OpenPanelFilter applicationsFilter() {
    return {.name = "Applications",
            .patterns = {"*.desktop", "*.app"},
            .mediaTypes = {"application/x-desktop"},
            .executables = false};
}

// Programs: any executable file, shown by a panel as the media types of
// compiled programs and scripts.
inline OpenPanelFilter programsFilter() {
    return {.name = "Programs",
            .patterns = {},
            .mediaTypes = {"application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
                           "application/x-shellscript"},
            .executables = true};
}

class OpenPanel {
public:
    // The chosen item as an absolute path, or nothing when cancelled.
    using Completion = std::move_only_function<void(std::optional<std::filesystem::path>)>;

    virtual ~OpenPanel() = default;
    virtual void begin(OpenPanelRequest request, Completion completion) = 0;
};

}  // namespace kestrilo::platform
