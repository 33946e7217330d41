#pragma once
// Signing a user in at the local account service the way a user does, by
// e-mail code, over the service's own socket: the session token, for tests
// whose subject is what comes after the sign-in.

#include <gtest/gtest.h>

#include <string>

#include "core/json/Parser.h"
#include "core/json/Writer.h"
#include "tests/support/AccountServiceProcess.h"

namespace kestrilo::testing {

inline std::string signInByEmail(const AccountServiceProcess& service, const std::string& email) {
    const std::string json = "Content-Type: application/json\r\nX-Kestrilo-Client: desktop\r\n";
    json::Object address;
    address.append("email", email);
    const std::string start = *json::write(json::Value(address), json::Layout::Compact);
    EXPECT_EQ(service.request("POST", "/api/account/email/start", start, json).status / 100, 2);

    std::string code;
    const auto outbox = json::parse(service.control("GET", "/_control/outbox").body);
    if (outbox && outbox->asArray())
        for (const auto& sent : *outbox->asArray())
            if (const auto* to = sent.find("email"); to && *to == json::Value(email))
                code = *sent.find("code")->asString();
    EXPECT_FALSE(code.empty()) << "no code was sent to " << email;

    json::Object verify = address;
    verify.append("code", code);
    const auto reply = service.request("POST", "/api/account/email/verify",
                                       *json::write(json::Value(verify), json::Layout::Compact), json);
    const auto body = json::parse(reply.body);
    const json::Value* token = body ? body->find("token") : nullptr;
    EXPECT_TRUE(token && token->asString()) << reply.status << " " << reply.body;
    return token && token->asString() ? *token->asString() : "";
}

}  // namespace kestrilo::testing
