/*
 * Talks to a ControlSocket over a real Unix-domain stream socket, one message per line, and checks
 * both the answers and their effect on a SimDesktop. The fixture opens the socket in a temporary
 * directory and has a LoopThread serve it, while the test thread plays the client with blocking
 * reads. An answer therefore also serves as the signal that a request was handled, after which its
 * effects are examined. The last test sends its requests through the driver program and judges its
 * output and exit status.
 */
#include "platform/sim/ControlSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/runtime/ManualClock.h"
#include "platform/ControlCommands.h"
#include "platform/sim/SimAlerts.h"
#include "platform/sim/SimDesktop.h"
#include "tests/support/LoopThread.h"

// POSIX leaves this declaration to the program. posix_spawn below passes it on, so the tool
// inherits the test's environment.
extern char** environ;

namespace kestrilo::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::LoopThread;

// One client connection, line by line.
class Client {
public:
    // A failed connection is recorded, not reported, so a test that needs one has to ask
    // connected() or notice that no answer comes.
    explicit Client(const fs::path& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed struct and the - 1 keep the path terminated, so a path has to fit in one byte
        // less than sun_path.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }

    // False once the server closed the connection.
    bool send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // A stream socket may take only part of the text, so the loop resumes at done.
            // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE, which
            // would end the test program.
            ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next line, or nothing once the server closed the connection.
    std::optional<Json> receive() {
        // Buffered lines are served before the socket is read again, because one read may bring
        // several answers or only part of one. If two lines arrive together, the second waits in
        // buffer_ for the next call.
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return Json::parse(line);
            }
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            // Covers both the end of the stream and a read error; an unfinished line left in
            // buffer_ is not handed out.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Takes the next line as the answer, so answers to earlier requests must have been read first.
    // A closed connection gives a null Json, which can still be indexed, so the caller's
    // comparison fails instead of crashing.
    Json ask(const Json& request) {
        send(request.dump() + "\n");
        return receive().value_or(Json());
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestrilo-ctl-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why the string must be writable and
        // holds the real directory name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Nothing has created "data" yet, so opening has to cope with a folder that does not
        // exist.
        auto opened = ControlSocket::open(dir / "data", server.loop(), desktop.commands());
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        socket = std::move(*opened);
    }
    void TearDown() override {
        // The socket goes while its loop is still running, then the loop is joined, and the
        // directory is removed last.
        socket.reset();
        server.join();
        fs::remove_all(dir);
    }

    fs::path dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Its initializer reads clock, so clock has to stay declared above it.
    SimDesktop desktop{SimDesktop::Options{.clock = clock, .trusted = false, .addressOpener = nullptr}};
    LoopThread server{"Kestrilo control"};
    std::unique_ptr<ControlSocket> socket;
};

// A modal alert run on the socket's own loop: the socket goes on answering,
// so the alert is pressed through it, while the loop's other work waits for
// the answer. The press is answered before the alert's caller carries on
// with whatever long work follows.
TEST_F(ControlSocketTest, AModalAlertOnTheSocketsLoopIsAnsweredThroughIt) {
    SimAlerts alerts;
    auto registered = alerts.registerCommands(*desktop.commands());
    std::vector<std::string> ran;  // the loop thread's
    std::promise<std::size_t> pressed;
    std::promise<void> carryOn;
    server->perform([&] {
        // Queued from inside a block that goes on to wait in runModal, so it may run only after
        // that block has ended. The order in ran shows whether it did.
        server->perform([&] { ran.push_back("after the answer"); });
        pressed.set_value(alerts.runModal(Alert{"Move Kestrilo to Applications?", "", {"Move", "Not Now"}, 1}));
        // Keeps the loop busy until the client has read the answer to its press. If that answer
        // were put off until this block ended, ask() and this wait would block each other.
        carryOn.get_future().wait();
        ran.push_back("answered");
    });
    Client client(socket->path());
    ASSERT_TRUE(client.connected());
    // The alert may not be up when first asked for, so the request is repeated until "showing" is
    // no longer null.
    Json showing;
    while (showing.is_null()) showing = client.ask({{"command", "alerts"}})["showing"];
    EXPECT_EQ(showing["message"], "Move Kestrilo to Applications?");
    EXPECT_EQ(client.ask({{"command", "alertPress"}, {"button", "Not Now"}})["ok"], true);
    EXPECT_EQ(pressed.get_future().get(), 1u);
    carryOn.set_value();
    ASSERT_TRUE(server.sync());
    // The vector is copied on the loop thread, the one that writes it.
    EXPECT_EQ(server.call([&] { return ran; }), (std::vector<std::string>{"answered", "after the answer"}));
}

TEST_F(ControlSocketTest, AnswersEveryLineInOrderWithItsId) {
    Client client(socket->path());
    ASSERT_TRUE(client.connected());
    // Several requests in one write, a blank line and a Windows line end among them.
    client.send("{\"command\":\"ping\",\"id\":1}\n\n{\"command\":\"nope\",\"id\":\"two\"}\r\nnot json\n"
                "{\"id\":4}\n[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n"
                "{\"command\":\"trust\",\"granted\":\"yes\"}\n");
    struct Expected {
        bool ok;
        Json id;
        std::string error;
    };
    // Seven lines were sent but six answers are due, as the blank one gets none. An id comes back
    // with its own JSON type, the number 1 or the string "two"; where an answer carries no id,
    // value() supplies the null expected here.
    const std::vector<Expected> expected = {
        {true, 1, ""},
        {false, "two", "unknown command 'nope'"},
        {false, nullptr, "not JSON"},
        {false, 4, "a request is an object with a string \"command\""},
        {false, nullptr, "nested too deeply"},
        {false, nullptr, "\"granted\" must be true or false"},
    };
    for (const auto& e : expected) {
        auto answer = client.receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ((*answer)["ok"], e.ok) << answer->dump();
        EXPECT_EQ(answer->value("id", Json()), e.id) << answer->dump();
        if (!e.ok) {
            EXPECT_EQ((*answer)["error"], e.error);
        }
    }
    // Shows that the refusals left the connection open, and that no surplus answer was waiting
    // ahead of this one.
    EXPECT_EQ(client.ask({{"command", "ping"}})["pong"], true);
}

TEST_F(ControlSocketTest, TheSocketIsOwnerOnlyExclusiveAndRemovedAtTheEnd) {
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(lstat(socket->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The first socket is still being served from the same folder, so a second one has to be
    // turned away.
    auto second = ControlSocket::open(dir / "data", server.loop(), desktop.commands());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, EADDRINUSE);

    const fs::path path = socket->path();
    socket.reset();
    // symlink_status does not follow links, so even a dangling link left under the name would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    // A socket left behind by a program that ended is replaced.
    int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket leaves its file behind, which gives the state a program leaves
    // when it ends without cleaning up.
    close(stale);
    auto replaced = ControlSocket::open(dir / "data", server.loop(), desktop.commands());
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
    EXPECT_EQ(Client((*replaced)->path()).ask({{"command", "ping"}})["ok"], true);
    // Resets the unique_ptr inside the expected, which removes the socket and frees the name for
    // the regular file written next.
    replaced->reset();

    // Something else under that name is never removed.
    std::ofstream(path) << "mine";
    auto blocked = ControlSocket::open(dir / "data", server.loop(), desktop.commands());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code, EEXIST);
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(ControlSocketTest, TooLongALineIsRefusedAndTheConnectionClosed) {
    Client client(socket->path());
    // No newline is sent, so the limit has to act on an unfinished line. A server waiting for the
    // end of the line would leave receive() blocked.
    client.send(std::string(ControlSocket::maxLine + 10, 'x'));
    auto answer = client.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["error"], "line too long");
    EXPECT_FALSE(client.receive().has_value());
    EXPECT_EQ(Client(socket->path()).ask({{"command", "ping"}})["ok"], true);
}

TEST_F(ControlSocketTest, OtherPartsAddCommandsThatMayAnswerLater) {
    std::vector<std::thread> workers;
    auto plug = desktop.commands()->add("plug", "plugs a device in", [&](const Json& request, ControlCommands::Reply reply) {
        auto product = ControlCommands::integer(request, "product");
        if (!product) return reply(std::unexpected(product.error()));
        // Answered from another thread, after the handler returned.
        workers.emplace_back([reply = std::move(reply), p = *product]() mutable { reply(Json{{"plugged", p}}); });
    });
    // Destroys its Reply without calling it. The client must still get a line, "no answer", or
    // ask() would wait forever.
    auto dropped = desktop.commands()->add("forgetful", "never answers", [](const Json&, ControlCommands::Reply) {});
    // "ping" already exists, so the new registration comes back inactive.
    EXPECT_FALSE(desktop.commands()->add("ping", "taken", [](const Json&, ControlCommands::Reply) {}).isActive());

    Client client(socket->path());
    EXPECT_EQ(client.ask({{"command", "plug"}, {"product", 0xC547}})["plugged"], 0xC547);
    EXPECT_EQ(client.ask({{"command", "forgetful"}})["error"], "no answer");
    auto names = client.ask({{"command", "commands"}})["commands"];
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const Json& c) { return c["name"] == "plug"; }));
    plug.cancel();
    EXPECT_EQ(client.ask({{"command", "plug"}, {"product", 1}})["error"], "unknown command 'plug'");
    // The handler fills workers on the loop thread. With plug cancelled and the later request
    // answered, nothing adds to it any more, so it can be walked here.
    for (auto& w : workers) w.join();
}

TEST_F(ControlSocketTest, AClientThatNeverReadsIsDroppedWithItsBuffersBoundedWhileOthersAreServed) {
    Client other(socket->path());
    ASSERT_EQ(other.ask({{"command", "ping"}})["ok"], true);
    Client flooder(socket->path());
    // The list of commands is a long answer; its requests are short.
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += "{\"command\":\"commands\"}\n";
    // This sum does not grow with the bytes sent, so the check below holds the server to a fixed
    // amount of memory however much is pushed at it.
    const std::size_t bound = ControlSocket::maxPendingInput + ControlSocket::maxPendingOutput + 2 * ControlSocket::maxLine;
    std::size_t sent = 0;
    bool dropped = false;
    // The ceiling of 64 MiB makes the test fail, instead of running on, if the server never drops
    // the client.
    while (sent < 64 * 1024 * 1024) {
        if (!flooder.send(burst)) {
            dropped = true;
            break;
        }
        sent += burst.size();
        ASSERT_LE(socket->load().bufferedBytes, bound) << "after " << sent << " bytes";
        // A burst is 256 requests of 23 bytes, 5888 in all, so the other client is tried after
        // each 376832 bytes.
        if (sent % (64 * burst.size()) == 0) ASSERT_EQ(other.ask({{"command", "ping"}})["ok"], true);
    }
    EXPECT_TRUE(dropped) << "still connected after " << sent << " bytes";
    EXPECT_EQ(other.ask({{"command", "ping"}})["ok"], true);
    // Only the well-behaved client is left in the count.
    EXPECT_EQ(socket->load().connections, 1u);
}

TEST_F(ControlSocketTest, IdleClientsDoNotLockOutANewOne) {
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < ControlSocket::maxConnections; ++i) {
        idle.push_back(std::make_unique<Client>(socket->path()));
        // Answered once, so that each was accepted before the next arrives.
        ASSERT_EQ(idle.back()->ask({{"command", "ping"}})["ok"], true);
    }
    // One connection more than maxConnections, so a place has to be freed before it can be
    // answered.
    Client late(socket->path());
    EXPECT_EQ(late.ask({{"command", "ping"}})["ok"], true);
    // The one idle longest gave up its place; the others still work.
    EXPECT_FALSE(idle.front()->receive().has_value());
    EXPECT_EQ(idle[1]->ask({{"command", "ping"}})["ok"], true);
    // One connection closed and one joined, so the count stays at the limit.
    EXPECT_EQ(socket->load().connections, ControlSocket::maxConnections);
}

// The driver tool, started as a process of its own.
struct Run {
    // Stays -1 when the tool could not be started, and is set to -1 when a signal ended it; a
    // normal exit gives 0 or more.
    int status = -1;
    std::string output;
};

// The environment variable wins. Otherwise the path is worked out from the running test binary:
// /b/tests/all leads to /b/tools/kestrilo-simctl.
std::string simctlPath() {
    if (const char* env = std::getenv("KESTRILO_SIMCTL")) return env;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "kestrilo-simctl").string();
}

Run simctl(const std::vector<std::string>& args) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the started program. The copy that dup2 makes on
    // descriptor 1 does not carry the flag, so standard output is all it inherits of the pipe.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = simctlPath();
    std::vector<char*> argv{program.data()};
    // posix_spawn wants pointers to non-const char, hence the copies. argv points into these
    // strings, so they must neither move nor be freed before the spawn.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed, or the read loop below would never see the end of
    // the output.
    close(out[1]);
    Run run;
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    char chunk[4096];
    // The output is read to its end before waitpid. Waiting first could hang, with the tool
    // blocked on a full pipe and the test blocked on the tool.
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) run.output.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

// Takes only lines ended by a newline, so a tail without one is left out and empty text gives an
// empty list. A line that is not JSON makes parse throw, which fails the test.
std::vector<Json> lines(const std::string& text) {
    std::vector<Json> parsed;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        parsed.push_back(Json::parse(text.substr(start, end - start)));
    return parsed;
}

TEST_F(ControlSocketTest, TheDriverToolDrivesTheDesktopFromAnotherProcess) {
    ASSERT_TRUE(fs::exists(simctlPath())) << "build kestrilo-simctl first: " << simctlPath();
    const std::string folder = (dir / "data").string();

    auto granted = simctl({"--folder", folder, "trust", "granted=true"});
    EXPECT_EQ(granted.status, 0) << granted.output;
    EXPECT_TRUE(desktop.trust().trusted());

    // The program's tap swallows button 3.
    LoopThread input("Kestrilo input", clock);
    // The mask asks for otherMouseDown alone, so the button presses reach this callback while the
    // move request is outside it.
    auto tap = desktop.input().createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                         EventTap::Options::defaultFilter, eventMaskBit(InputEventType::otherMouseDown),
                                         [](const InputEvent& e) -> std::optional<InputEvent> {
                                             if (e.field(EventField::mouseEventButtonNumber) == 3) return std::nullopt;
                                             return e;
                                         });
    ASSERT_TRUE(tap.has_value());
    (*tap)->attach(input.loop());

    // With --json each further argument is one whole request. Answers come in the same order,
    // counted from 0: 1 is frontmost, 2 and 3 are the presses of buttons 3 and 4, and 4 is the
    // move by 30.
    auto run = simctl({"--socket", socket->path().string(), "--json",
                       R"({"command":"launch","pid":42,"name":"Game","executable":"/games/game","bundleId":"com.example.game"})",
                       R"({"command":"frontmost"})", R"({"command":"press","button":3})",
                       R"({"command":"press","button":4})", R"({"command":"move","dx":30,"dy":0})",
                       R"({"command":"setWindows","windows":[{"pid":42,"layer":0,"bounds":[0,0,1512,982]}]})"});
    EXPECT_EQ(run.status, 0) << run.output;
    auto answers = lines(run.output);
    ASSERT_EQ(answers.size(), 6u) << run.output;
    EXPECT_EQ(answers[1]["application"]["bundleId"], "com.example.game");
    EXPECT_EQ(answers[2]["delivered"], false);
    EXPECT_EQ(answers[2]["swallowedBy"], desktop.input().taps().at(0).id);
    EXPECT_EQ(answers[3]["delivered"], true);
    EXPECT_EQ(answers[4]["event"]["fields"]["4"], 30);
    EXPECT_EQ(desktop.apps().frontmostApplication()->pid, 42);
    ASSERT_EQ(desktop.windows().windows().size(), 1u);
    EXPECT_EQ(desktop.windows().windows()[0].bounds, (Rect{0, 0, 1512, 982}));

    // Only pid 42 was launched, so the request is refused: the tool exits with 1 and still prints
    // the answer on standard output.
    auto failing = simctl({"--folder", folder, "activate", "pid=7"});
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(lines(failing.output).at(0)["error"], "no such application");

    // No socket to answer is a failure of the work, as a refused request is;
    // 2 is for a wrong command line alone.
    auto nowhere = simctl({"--folder", (dir / "elsewhere").string(), "ping"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(simctl({"--folder", folder, "--bogus", "ping"}).status, 2);
}

}  // namespace
}  // namespace kestrilo::platform
