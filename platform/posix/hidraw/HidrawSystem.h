#pragma once
// The Linux HID side: HID managers over hidraw. The roots of sysfs and of
// the device nodes and the opener are injected, so that tests run it over a
// folder laid out like /sys and /dev with socket pairs for nodes.
//
// Linux has no listen-event permission of its own: who may open a node is
// decided by its file permissions (a udev rule), and a refusal shows as
// EACCES from open(). Access is therefore always reported granted.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/HidSystem.h"
#include "platform/posix/hidraw/HidrawOpener.h"

namespace kestrilo::platform {

class HidrawSystem final : public HidSystem {
public:
    struct Options {
        std::filesystem::path sysRoot = "/sys";
        std::filesystem::path devRoot = "/dev";
        HidrawOpener opener = openNode;  // open(2)
        HidrawRefused refused{};         // told of each open that the node's permissions refused

        // The real roots, or "sys" and "dev" in the folder KESTRILO_HIDRAW_ROOT
        // names when it is set and not empty (the tests' fake /sys and /dev
        // under a whole program).
        static Options fromEnvironment();
    };

    static std::shared_ptr<HidrawSystem> create(Options options);
    static std::shared_ptr<HidrawSystem> create() { return create(Options{}); }

    [[nodiscard]] std::shared_ptr<HidManager> createManager() override;
    [[nodiscard]] ListenEventAccess listenEventAccess() const override { return ListenEventAccess::granted; }
    bool requestListenEventAccess() override { return true; }

    // open(2) of the node: the descriptor or minus errno.
    static int openNode(const std::filesystem::path& node, int flags);

    // What a refused node comes to, in words: the node, what it is, the
    // reason, and the udev rule (`rule`, the file to install) that lets the
    // user at the seat open it.
    static std::string describeRefusal(const HidrawNode& node, int error, const std::filesystem::path& rule);
    // The rule's file name, as installed under /etc/udev/rules.d.
    static constexpr std::string_view ruleName = "70-kestrilo.rules";

private:
    explicit HidrawSystem(Options options) : options_(std::move(options)) {}
    const Options options_;
};

}  // namespace kestrilo::platform
