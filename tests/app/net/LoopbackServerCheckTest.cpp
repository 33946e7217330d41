// Which servers the check asks about, and what it answers for each owner.
#include "app/net/LoopbackServerCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"

namespace kestrilo {
namespace {

TEST(LoopbackServerCheck, OnlyPlainHttpToThisMachineIsAskedAndOnlyOurOwnServerPasses) {
    testing::TemporaryFolder data;
    testing::ScopedEnvironment folder("KESTRILO_DATA", data.path().string());
    const std::uint32_t ours = platform::SocketPeer::ownUid();
    struct Case {
        const char* scheme;
        const char* server;
        std::optional<std::uint32_t> owner;
        bool asked;
        std::string refusal;  // empty: passes
    };
    const Case cases[] = {
        {"http", "127.0.0.1", 4242u, true, "the server at 127.0.0.1:8080: it belongs to uid 4242"},
        {"HTTP", "127.0.0.1", 4242u, true, "the server at 127.0.0.1:8080: it belongs to uid 4242"},
        {"http", "127.1.2.3", std::nullopt, true, "the server at 127.1.2.3:8080: its owner cannot be told"},
        {"http", "::1", 4242u, true, "the server at [::1]:8080: it belongs to uid 4242"},
        {"http", "::ffff:127.0.0.1", 4242u, true, "the server at [::ffff:127.0.0.1]:8080: it belongs to uid 4242"},
        {"http", "127.0.0.1", ours, true, ""},
        {"https", "127.0.0.1", 4242u, false, ""},
        {"http", "192.0.2.7", 4242u, false, ""},
        {"http", "2001:db8::7", 4242u, false, ""},
        {"http", "::ffff:192.0.2.7", 4242u, false, ""},
        {"http", "not an address", 4242u, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.server);
        std::filesystem::remove(data.path() / "diag.log");
        bool asked = false;
        const LoopbackServerCheck check("account", [&](const LoopbackServerCheck::Connection& connection) {
            asked = true;
            EXPECT_EQ(connection.localPort, 50000);
            return c.owner;
        });
        const auto refusal = check.refusal(c.scheme, {"127.0.0.1", 50000, c.server, 8080});
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(refusal.value_or(""), c.refusal);
        const auto logged = c.refusal.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{"account: REFUSED " + c.refusal};
        EXPECT_EQ(testing::diagMessages(data.path()), logged);
    }
}

}  // namespace
}  // namespace kestrilo
