#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/runtime/QualityOfService.h"

namespace kestrilo::platform {

// Naming of threads. The kernel keeps at most 15 bytes of a thread's name;
// the full name is kept for logs and read back with currentName().
class Thread {
public:
    // Starts a std::thread that names itself and records `qos` before `body`.
    static std::thread start(std::string name, QualityOfService qos, std::move_only_function<void()> body);

    // Names the calling thread (kernel name cut to 15 bytes) and records its
    // QoS. The process's main thread keeps its kernel name, which is the
    // process's name in ps and top; only the full name is recorded for it.
    static void setCurrent(std::string name, QualityOfService qos = QualityOfService::standard);

    // The full name given to this thread, or "" when it was never named.
    static const std::string& currentName();
    static QualityOfService currentQualityOfService();
    // What the kernel holds for the calling thread (pthread_getname_np).
    static std::string currentKernelName();

    // `fullName` cut to at most 15 bytes without splitting a UTF-8 sequence.
    static std::string kernelName(std::string_view fullName);

    static constexpr std::size_t kernelNameLimit = 15;
};

}  // namespace kestrilo::platform
