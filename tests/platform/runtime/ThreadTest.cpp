/*
 * Pins down how Thread keeps a name in two forms: the full string, and a kernel name of at most 15
 * bytes that is cut at a character boundary. A started thread records its own names and quality of
 * service, and join() makes them readable to the test. Naming the main thread changes the full
 * name alone.
 */
#include "platform/runtime/Thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrilo::platform {
namespace {

TEST(Thread, KernelNamesAreCutTo15BytesWithoutSplittingCharacters) {
    struct Case {
        std::string full;
        std::string kernel;
    };
    // Lengths count UTF-8 bytes. "Kestrilo m" takes 10, ü is bytes 11 and 12, and "sli" ends at
    // 15, so only the last s goes. "Kestrilo mouse" takes 14, so é would need bytes 15 and 16 and
    // is dropped whole.
    const std::vector<Case> cases = {
        {"Kestrilo input", "Kestrilo input"},
        {"Kestrilo actions", "Kestrilo action"},
        {"Kestrilo sign-in", "Kestrilo sign-i"},
        {"", ""},
        {"Kestrilo m\xC3\xBCslis", "Kestrilo m\xC3\xBCsli"},  // 16 bytes, the ü stays whole
        {"Kestrilo mouse\xC3\xA9", "Kestrilo mouse"},          // é would straddle byte 15
        {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},         // € would straddle byte 15
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Thread::kernelName(c.full), c.kernel) << c.full;
        EXPECT_LE(Thread::kernelName(c.full).size(), Thread::kernelNameLimit);
    }
}

TEST(Thread, StartedThreadKeepsItsFullNameAndQualityOfService) {
    std::string full;
    std::string kernel;
    QualityOfService qos = QualityOfService::standard;
    auto thread = Thread::start("Kestrilo actions", QualityOfService::userInitiated, [&] {
        full = Thread::currentName();
        kernel = Thread::currentKernelName();
        qos = Thread::currentQualityOfService();
    });
    thread.join();
    EXPECT_EQ(full, "Kestrilo actions");
    EXPECT_EQ(kernel, "Kestrilo action");
    EXPECT_EQ(qos, QualityOfService::userInitiated);
    EXPECT_EQ(static_cast<int>(qos), 25);
}

// The main thread's kernel name is what ps and top show for the whole
// process: naming the main thread leaves it alone.
TEST(Thread, NamingTheMainThreadKeepsTheProcessName) {
    ASSERT_EQ(::gettid(), ::getpid()) << "tests run on the main thread";
    const std::string process = Thread::currentKernelName();
    const std::string before = Thread::currentName();
    Thread::setCurrent("main");
    const std::string kernel = Thread::currentKernelName();
    const std::string full = Thread::currentName();
    // Both names are put back before the expectations, so a failure does not leave the process
    // renamed for later tests.
    pthread_setname_np(pthread_self(), process.c_str());
    Thread::setCurrent(before);
    EXPECT_EQ(kernel, process);
    EXPECT_EQ(full, "main");
}

}  // namespace
}  // namespace kestrilo::platform
