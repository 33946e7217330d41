#include "platform/runtime/Thread.h"

#include <pthread.h>
#include <unistd.h>

namespace kestrilo::platform {

namespace {

thread_local std::string fullName;
thread_local QualityOfService quality = QualityOfService::standard;

}  // namespace

std::thread Thread::start(std::string name, QualityOfService qos, std::move_only_function<void()> body) {
    return std::thread([name = std::move(name), qos, body = std::move(body)]() mutable {
        setCurrent(std::move(name), qos);
        body();
    });
}

void Thread::setCurrent(std::string name, QualityOfService qos) {
    // The main thread's kernel name is the process's own, the one ps and top
    // show: it stays the executable's.
    if (::gettid() != ::getpid()) pthread_setname_np(pthread_self(), kernelName(name).c_str());
    fullName = std::move(name);
    quality = qos;
}

const std::string& Thread::currentName() { return fullName; }

QualityOfService Thread::currentQualityOfService() { return quality; }

std::string Thread::currentKernelName() {
    char buffer[kernelNameLimit + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

std::string Thread::kernelName(std::string_view name) {
    if (name.size() <= kernelNameLimit) return std::string(name);
    std::size_t cut = kernelNameLimit;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

}  // namespace kestrilo::platform
