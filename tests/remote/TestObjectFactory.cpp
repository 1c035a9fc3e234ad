/*
 * Tests that CreateObject refuses unknown ProgIDs, a remote server without TLS and malformed
 * server strings, each with its own error number. They also check that an empty server gives the
 * in-process service whatever the ProgID's case, and that a server with no listener fails
 * promptly. KESTLOGON_CLEARTEXT_ON_TRUSTED_NETWORK is set for each table row and unset before the
 * malformed-address loop. freePort supplies the port with nothing behind it.
 */
#include "remote/ObjectFactory.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "service/Errors.h"
#include "service/Provisioning.h"
#include "support/TempDir.h"

namespace kest {
namespace {

// A loopback port on which nothing listens: bound, then released.
int freePort() {
    // Binding to port 0 makes the kernel choose a free port, which getsockname reads back. Closing
    // the socket then leaves nothing listening there, so a connect to it is refused rather than
    // accepted.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Passwords never go unencrypted to another machine, unless the user names
// the network trusted; then the server is merely unreachable.
TEST(ObjectFactory, RefusesWhatItCannotOrMustNotReach) {
    struct Row {
        const char* scenario;
        const char* progId;
        const char* server;
        const char* cleartextTrusted;
        int32_t error;
    };
    const Row rows[] = {
        {"no ProgID", "", "", "0", err::kUnknownProgID},
        {"another ProgID", "Kestlogon.Other", "", "0", err::kUnknownProgID},
        {"a ProgID with more", "KestlogonDBbusiness.BusinessRulesX", "", "0", err::kUnknownProgID},
        {"another machine without TLS", kBusinessRulesProgID, "192.0.2.7:1", "0", err::kTls},
        {"another machine on a trusted network", kBusinessRulesProgID, "192.0.2.7:1", "1",
         err::kUnreachable},
    };
    for (const Row& row : rows) {
        setenv("KESTLOGON_CLEARTEXT_ON_TRUSTED_NETWORK", row.cleartextTrusted, 1);
        auto created = CreateObject(row.progId, row.server);
        ASSERT_FALSE(created.ok()) << row.scenario;
        EXPECT_EQ(created.error().number, row.error) << row.scenario;
        if (row.error == err::kTls) {
            // A TLS refusal must tell the user which variable to set.
            EXPECT_NE(created.error().description.find("KESTLOGON_TLS_CA"), std::string::npos);
        }
    }
    // Without this the malformed-address checks would inherit the last row's "1".
    unsetenv("KESTLOGON_CLEARTEXT_ON_TRUSTED_NETWORK");
    // Each string is rejected as kBadArgument: empty host or port, a non-numeric port, a port
    // outside 1..65535 (0 and 65536), an extra colon, a space, unbalanced or non-address brackets,
    // shell text, and a bare IPv6 address without brackets.
    for (const char* server : {":50551", "host:", "host:abc", "host:0", "host:65536", "host:1:2",
                               "ho st", "[::1", "[nonsense]:1", "host;rm -rf /", "::1"}) {
        auto created = CreateObject(kBusinessRulesProgID, server);
        ASSERT_FALSE(created.ok()) << server;
        EXPECT_EQ(created.error().number, err::kBadArgument) << server;
    }
}

TEST(ObjectFactory, EmptyServerGivesTheServiceInProcessIgnoringCase) {
    test::TempDir dir;
    setenv("KESTLOGON_DATA_DIR", dir.path().c_str(), 1);
    ASSERT_TRUE(initDataSource({dir.path(), "Local", "admin", "secret", false}).ok());
    auto created = CreateObject("kestlogondbbusiness.businessrules", "");
    // Unset right after creation; the logon below still works on the object already made.
    unsetenv("KESTLOGON_DATA_DIR");
    ASSERT_TRUE(created.ok()) << created.error().description;
    std::string dsn = "Local", user = "admin", password = "secret";
    RecordsetPtr record;
    auto logon = created.value()->ValidLogon(dsn, user, password, record);
    ASSERT_TRUE(logon.ok()) << logon.error().description;
    EXPECT_EQ(logon.value(), -1);
}

TEST(ObjectFactory, AnUnreachableServerIsAnErrorWithinSeconds) {
    const std::string server = "127.0.0.1:" + std::to_string(freePort());
    const auto start = std::chrono::steady_clock::now();
    auto created = CreateObject(kBusinessRulesProgID, server);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().number, err::kUnreachable);
    EXPECT_NE(created.error().description.find(server), std::string::npos);
    // The bound of 8 seconds keeps a hanging connect from passing unnoticed.
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

}  // namespace
}  // namespace kest
