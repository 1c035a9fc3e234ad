// What only a remote object meets: replies of many frames, a server that
// went away and one that never answers. What it shares with the service in
// process is checked in both modes by the service tests.

#include "remote/RemoteBusinessRules.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "recordset/Wire.h"
#include "service/Errors.h"
#include "support/ServiceFixture.h"

namespace kest {
namespace {

using std::chrono::steady_clock;

class RemoteObject : public test::ServiceFixture {
protected:
    void TearDown() override {
        unsetenv("KESTLOGON_CALL_TIMEOUT");
        ServiceFixture::TearDown();
    }
};

// Far more than one frame each way, in columns about the size of the data.
TEST_P(RemoteObject, ALargeTablePassesIntactAndCompact) {
    constexpr int kEvents = 200'000;
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < " +
        std::to_string(kEvents) +
        ") INSERT INTO Events (EventID, Type, Date, Code, Text) SELECT "
        "100000 + i, 'Test', 45000.25 + i / 86400.0, i, 'event, "
        "\"number\" ' || i FROM n");
    auto events = admin()->GetTable(dsn_, "Events");
    ASSERT_TRUE(events.ok()) << events.error().description;
    const Recordset& rs = *events.value();
    const std::size_t bytes = encodeRecordset(rs).size();
    EXPECT_GT(bytes, std::size_t{4} << 20);
    EXPECT_LT(bytes, std::size_t{kEvents} * 60);
    std::size_t checked = 0;
    for (std::size_t r = 0; r < rs.size(); ++r) {
        const int id = rs.cell(r, 0).toInt();
        if (id <= 100000 || id > 100000 + kEvents)
            continue;  // the service's own events
        const int i = id - 100000;
        ASSERT_EQ(rs.cell(r, rs.fieldIndex("Code")).toInt(), i);
        ASSERT_EQ(rs.cell(r, rs.fieldIndex("Text")).toText(),
                  "event, \"number\" " + std::to_string(i));
        ++checked;
    }
    EXPECT_EQ(checked, std::size_t{kEvents});
}

TEST_P(RemoteObject, AStoppedServerIsAnErrorWithinTheDeadline) {
    auto bo = admin();
    setenv("KESTLOGON_CALL_TIMEOUT", "3", 1);
    stopServer();
    const auto start = steady_clock::now();
    auto table = bo->GetTable(dsn_, "Users");
    ASSERT_FALSE(table.ok());
    EXPECT_TRUE(table.error().number == err::kUnreachable || table.error().number == err::kTimeout)
        << table.error().number;
    EXPECT_NE(table.error().description.find(serverName()), std::string::npos);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Remote, RemoteObject, testing::Values(test::Mode::Remote), test::modeName);

TEST(RemoteBusinessRulesDeadline, ASilentServerTimesOut) {
    // Accepts connections (the kernel does, through the backlog) and never
    // says a word.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    setenv("KESTLOGON_CALL_TIMEOUT", "1", 1);
    RemoteBusinessRules bo(server, RemoteBusinessRules::makeChannel(server));
    const auto start = steady_clock::now();
    const Status answered = bo.Version(false);
    const auto elapsed = steady_clock::now() - start;
    unsetenv("KESTLOGON_CALL_TIMEOUT");
    close(fd);
    ASSERT_FALSE(answered.ok());
    EXPECT_TRUE(answered.error().number == err::kTimeout ||
                answered.error().number == err::kUnreachable);
    EXPECT_NE(answered.error().description.find(server), std::string::npos);
    EXPECT_LT(elapsed, std::chrono::seconds(4));
}

}  // namespace
}  // namespace kest
