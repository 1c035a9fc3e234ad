// What only a remote object meets: the servers it must not or cannot reach,
// replies of many frames and a server that never answers (one that went away
// is met by the deployment tests). What it shares with the service in
// process is checked in both modes by the service tests.

#include "remote/RemoteBusinessRules.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <tuple>

#include "recordset/Wire.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"
#include "support/Processes.h"
#include "support/ServiceFixture.h"

namespace kest {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// The error of a failed call names the server and came within `limit`.
void expectPromptError(const Error& error, const std::string& server,
                       steady_clock::time_point start, seconds limit) {
    EXPECT_TRUE(error.number == err::kUnreachable || error.number == err::kTimeout) << error.number;
    EXPECT_NE(error.description.find(server), std::string::npos) << error.description;
    EXPECT_LT(steady_clock::now() - start, limit);
}

// Passwords never go unencrypted to another machine, unless the user names
// the network trusted; then the server is merely unreachable, and says so
// within seconds.
TEST(ObjectFactory, RefusesWhatItCannotOrMustNotReachAndIgnoresTheCaseOfTheProgID) {
    // scenario, ProgID, server, cleartext on a trusted network, error
    const std::tuple<const char*, const char*, const char*, const char*, int32_t> rows[] = {
        {"no ProgID", "", "", "0", err::kUnknownProgID},
        {"another ProgID", "Kestlogon.Other", "", "0", err::kUnknownProgID},
        {"a ProgID with more", "KestlogonDBbusiness.BusinessRulesX", "", "0", err::kUnknownProgID},
        {"another machine without TLS", kBusinessRulesProgID, "192.0.2.7:1", "0", err::kTls},
        {"another machine on a trusted network", kBusinessRulesProgID, "192.0.2.7:1", "1",
         err::kUnreachable},
    };
    for (const auto& [scenario, progId, server, cleartextTrusted, error] : rows) {
        SCOPED_TRACE(scenario);
        setenv("KESTLOGON_CLEARTEXT_ON_TRUSTED_NETWORK", cleartextTrusted, 1);
        const auto start = steady_clock::now();
        auto created = CreateObject(progId, server);
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error().number, error);
        if (error == err::kTls) {
            EXPECT_NE(created.error().description.find("KESTLOGON_TLS_CA"), std::string::npos);
        }
        if (error == err::kUnreachable)  // an error within seconds
            expectPromptError(created.error(), server, start, seconds(8));
    }
    unsetenv("KESTLOGON_CLEARTEXT_ON_TRUSTED_NETWORK");
    for (const char* server : {":50551", "host:", "host:abc", "host:0", "host:65536", "host:1:2",
                               "ho st", "[::1", "[nonsense]:1", "host;rm -rf /", "::1"}) {
        auto created = CreateObject(kBusinessRulesProgID, server);
        ASSERT_FALSE(created.ok()) << server;
        EXPECT_EQ(created.error().number, err::kBadArgument) << server;
    }
    // The ProgID in any case gives the service in process, which the logon
    // dialog's tests log on through.
    EXPECT_TRUE(CreateObject("kestlogondbbusiness.businessrules", "").ok());
}

// A stopped `kestlogon serve`: the kernel accepts connections through the
// backlog, and nothing says a word.
TEST(RemoteBusinessRulesDeadline, ASilentServerTimesOut) {
    test::TempDir dir;
    test::ServeProcess serve(dir.path());
    ASSERT_GT(serve.port(), 0);
    ASSERT_EQ(kill(serve.pid(), SIGSTOP), 0);
    setenv("KESTLOGON_CALL_TIMEOUT", "1", 1);
    RemoteBusinessRules bo(serve.server(), RemoteBusinessRules::makeChannel(serve.server()));
    const auto start = steady_clock::now();
    const Status answered = bo.Version(false);
    unsetenv("KESTLOGON_CALL_TIMEOUT");
    ASSERT_FALSE(answered.ok());
    expectPromptError(answered.error(), serve.server(), start, seconds(4));
}

class RemoteObject : public test::ServiceFixture {};

// Far more than one frame each way, in columns about the size of the data.
TEST_P(RemoteObject, ALargeTablePassesIntactAndCompact) {
    constexpr int kEvents = 200'000;
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kEvents) +
        ") INSERT INTO Events (EventID, Type, Date, Code, Text) SELECT 100000 + i, 'Test', "
        "45000.25 + i / 86400.0, i, 'event, \"number\" ' || i FROM n");
    auto events = admin()->GetTable(dsn_, "Events");
    ASSERT_TRUE(events.ok()) << events.error().description;
    const Recordset& rs = *events.value();
    const std::size_t bytes = encodeRecordset(rs).size();
    EXPECT_GT(bytes, std::size_t{4} << 20);
    EXPECT_LT(bytes, std::size_t{kEvents} * 60);
    std::size_t checked = 0;
    for (std::size_t r = 0; r < rs.size(); ++r) {
        const int i = rs.cell(r, 0).toInt() - 100000;
        if (i <= 0 || i > kEvents)
            continue;  // the service's own events
        ASSERT_EQ(rs.cell(r, rs.fieldIndex("Code")).toInt(), i);
        ASSERT_EQ(rs.cell(r, rs.fieldIndex("Text")).toText(),
                  "event, \"number\" " + std::to_string(i));
        ++checked;
    }
    EXPECT_EQ(checked, std::size_t{kEvents});
}

INSTANTIATE_TEST_SUITE_P(Remote, RemoteObject, testing::Values(test::Mode::Remote), test::modeName);

}  // namespace
}  // namespace kest
