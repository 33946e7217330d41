// An app for the whole update road: copied into a bundle as
// Contents/MacOS/Kestrilo, it runs the update service the way the app does,
// against the service named in the bundle's Contents/Resources/probe.json:
//
//   {"base": "...", "key": "...", "behaviour": "update" | "die", "log": "/path"}
//
// It appends to the log file "started <version> <arguments>", every published
// state as "state <json>", and "quit" when the service asks it to quit. With
// "die" it logs its start and exits with status 1, as a broken release would.
// The key is the one the test made; it reaches the service through its
// constructor, as in the app the built-in key does.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/update/UpdateService.h"
#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "core/store/FileSystem.h"
#include "core/update/StagedApp.h"
#include "platform/posix/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrilo;

void note(const std::string& file, const std::string& line) {
    std::ofstream out(file, std::ios::app);
    out << line << "\n";
}

// The manifest request, made by the curl command line: the body into one
// file, the status into another.
void fetch(const std::string& address, std::function<void(std::optional<UpdateService::ManifestAnswer>)> done) {
    std::thread([address, done = std::move(done)] {
        const std::string body = (fs::temp_directory_path() / ("kestrilo-probe-" + std::to_string(::getpid()))).string();
        auto run = platform::Process::launch(
            "/bin/sh",
            {"-c", "curl -s -H 'Accept: application/json' -o \"$1\" -w '%{http_code}' \"$0\" >\"$2\"", address, body,
             body + ".status"},
            "");
        std::optional<UpdateService::ManifestAnswer> answer;
        if (run && run->wait() == 0) {
            const int status = std::atoi(FileSystem::readFile(body + ".status").value_or("0").c_str());
            if (status != 0) answer = UpdateService::ManifestAnswer{status, FileSystem::readFile(body).value_or("")};
        }
        FileSystem::removeIgnoringErrors(body);
        FileSystem::removeIgnoringErrors(body + ".status");
        done(answer);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    const fs::path bundle = executable.parent_path().parent_path().parent_path();
    const auto config = json::parse(FileSystem::readFile(bundle / "Contents" / "Resources" / "probe.json").value_or(""));
    if (!config) return 2;
    auto text = [&](const char* key) {
        const auto* value = config->find(key);
        return value && value->asString() ? *value->asString() : std::string();
    };
    const std::string log = text("log");
    const std::string version = StagedApp::shortVersion(bundle).value_or("0.0.0");
    const std::vector<std::string> arguments(argv, argv + argc);
    std::string line = "started " + version;
    for (std::size_t i = 1; i < arguments.size(); ++i) line += " " + arguments[i];
    note(log, line);
    if (text("behaviour") == "die") return 1;

    auto loop = platform::RunLoop::create("main");
    platform::RunLoop::setMain(loop);
    UpdateService::Setup setup;
    setup.mainLoop = loop;
    setup.base = text("base");
    setup.publicKey = text("key");
    setup.bundlePath = bundle;
    setup.fetchManifest = fetch;
    setup.terminate = [loop, log] {
        note(log, "quit");
        loop->stop();
    };
    auto service = UpdateService::create(version, FailedUpdate::fromArguments(arguments), std::move(setup));
    service->onChange = [log](const UpdateService::State& state) {
        note(log, "state " + json::write(state.toJSON(), json::Layout::Compact).value_or("?"));
    };
    loop->perform([service] {
        service->start();
        service->check();
    });
    loop->run();
    return 0;
}
