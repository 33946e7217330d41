#pragma once

#include "platform/Accessibility.h"

namespace kestrilo::platform {

// An X session lets every client watch and synthesize input: always trusted,
// and there is nothing to ask the user.
class X11Accessibility final : public Accessibility {
public:
    bool isProcessTrusted(Prompt) override { return true; }
};

}  // namespace kestrilo::platform
