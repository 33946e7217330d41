#pragma once

namespace kestrilo::platform {

// Whether this process is trusted to watch and synthesize input.
class Accessibility {
public:
    enum class Prompt { no, yes };

    virtual ~Accessibility() = default;
    // With Prompt::yes an untrusted process asks the user (the system's
    // prompt); the answer is still the state of this moment. Any thread.
    virtual bool isProcessTrusted(Prompt prompt) = 0;
};

}  // namespace kestrilo::platform
