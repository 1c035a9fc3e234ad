#include "remote/RemoteServer.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kestlogon.grpc.pb.h"
#include "recordset/Wire.h"
#include "remote/Framing.h"
#include "remote/ObjectFactory.h"
#include "service/Errors.h"
#include "service/Provisioning.h"
#include "service/ServiceCore.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace kest {
namespace {

class RemoteServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitOptions init;
        init.dataDir = dir_.path();
        init.dsn = "Test";
        init.adminName = "admin";
        init.password = "secret";
        ASSERT_TRUE(initDataSource(init).ok());
        core_ = std::make_shared<ServiceCore>(dir_.path());
    }

    std::unique_ptr<RemoteServer> startServer(ServerOptions options = {}) {
        auto started = RemoteServer::start(core_, options);
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().description);
        return started.ok() ? std::move(started.value()) : nullptr;
    }

    // Sends raw frames, as a client of its own would, and returns the reply.
    static rpc::Reply exchange(int port, const std::vector<rpc::Frame>& frames) {
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials());
        auto stub = rpc::Kestlogon::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        auto stream = stub->Call(&context);
        for (const auto& frame : frames)
            stream->Write(frame);
        stream->WritesDone();
        std::string bytes;
        rpc::Frame frame;
        while (stream->Read(&frame))
            bytes += frame.data();
        EXPECT_TRUE(stream->Finish().ok());
        rpc::Reply reply;
        EXPECT_TRUE(reply.ParseFromString(bytes));
        return reply;
    }

    static rpc::Frame frameOf(std::string data, bool last) {
        rpc::Frame frame;
        frame.set_data(std::move(data));
        frame.set_last(last);
        return frame;
    }

    static rpc::Frame versionRequest() {
        rpc::Request request;
        request.mutable_version()->set_flag(false);
        return frameOf(request.SerializeAsString(), true);
    }

    // Logs on as admin with a request of the test's own and returns the ticket.
    static std::string adminTicket(int port) {
        rpc::Request request;
        auto* a = request.mutable_valid_logon();
        a->set_dsn("Test");
        a->set_user_name("admin");
        a->set_password("secret");
        return exchange(port, {frameOf(request.SerializeAsString(), true)}).ticket();
    }

    test::TempDir dir_;
    std::shared_ptr<ServiceCore> core_;
};

// Without TLS the server listens on loopback only: passwords would cross
// the network in clear.
TEST_F(RemoteServerTest, ListensOnLoopbackOnlyAndRefusesMalformedAddresses) {
    struct Row {
        const char* listen;
        bool starts;
        int32_t error;  // when it does not start; 0: any error
    };
    const Row rows[] = {{"127.0.0.1:0", true, 0},
                        {"127.1.2.3:0", true, 0},
                        {"localhost:0", true, 0},
                        {"0.0.0.0:0", false, err::kTls},
                        {"192.0.2.7:0", false, err::kTls},
                        {"[::]:0", false, err::kTls},
                        {"example.org:0", false, err::kTls},
                        {"", false, 0},
                        {":0", false, 0},
                        {"127.0.0.1:port", false, 0},
                        {"127.0.0.1:70000", false, 0},
                        {"a b:1", false, 0}};
    for (const Row& row : rows) {
        ServerOptions options;
        options.listen = row.listen;
        auto started = RemoteServer::start(core_, options);
        ASSERT_EQ(started.ok(), row.starts) << row.listen;
        if (!row.starts && row.error != 0) {
            EXPECT_EQ(started.error().number, row.error) << row.listen;
        }
    }
    ServerOptions halfTls;
    halfTls.tlsCertFile = (dir_.path() / "cert.pem").string();
    auto started = RemoteServer::start(core_, halfTls);
    ASSERT_FALSE(started.ok()) << "a certificate without its key";
    EXPECT_EQ(started.error().number, err::kTls);
}

TEST_F(RemoteServerTest, GarbageIsABadMessageAndTheServerKeepsServing) {
    auto server = startServer();
    ASSERT_TRUE(server);
    const int port = server->port();

    // Bytes that are no Request at all.
    EXPECT_EQ(exchange(port, {frameOf("\xff\xff\xff\xff garbage", true)}).error_number(),
              err::kBadMessage);
    // A well-formed Request naming no operation.
    EXPECT_EQ(exchange(port, {frameOf(rpc::Request().SerializeAsString(), true)}).error_number(),
              err::kBadMessage);
    // A request whose stream ends before the last frame.
    EXPECT_EQ(exchange(port, {frameOf("partial", false)}).error_number(), err::kBadMessage);
    // A recordset that does not decode, inside a valid request: without a
    // session it is not even looked at.
    rpc::Request update;
    update.mutable_update_rs()->set_dsn("Test");
    update.mutable_update_rs()->set_table("Events");
    update.mutable_update_rs()->set_recordset("\x0a\x7f not a recordset");
    for (const std::string& ticket : {std::string(), adminTicket(port)}) {
        update.set_ticket(ticket);
        const rpc::Reply reply = exchange(port, {frameOf(update.SerializeAsString(), true)});
        EXPECT_EQ(reply.error_number(), ticket.empty() ? err::kNotLoggedOn : err::kBadMessage)
            << reply.error_description();
    }

    EXPECT_EQ(exchange(port, {versionRequest()}).error_number(), 0);
}

// A caller without a session may send little; one with a session up to the cap.
TEST_F(RemoteServerTest, RefusesARequestAboveTheSizeCap) {
    ServerOptions options;
    options.anonymousRequestBytes = 16 * 1024;
    options.maxRequestBytes = 64 * 1024;
    auto server = startServer(options);
    ASSERT_TRUE(server);
    for (const std::string& ticket : {std::string(), adminTicket(server->port())}) {
        rpc::Request request;
        request.set_ticket(ticket);
        std::vector<rpc::Frame> frames{frameOf(request.SerializeAsString(), false)};
        for (int i = 0; i < 3; ++i)
            frames.push_back(frameOf(std::string(40 * 1024, 'x'), i == 2));
        const rpc::Reply reply = exchange(server->port(), frames);
        EXPECT_EQ(reply.error_number(), ticket.empty() ? err::kNotLoggedOn : err::kBadMessage);
        EXPECT_NE(reply.error_description().find(ticket.empty() ? "session" : "larger"),
                  std::string::npos);
    }
    EXPECT_EQ(exchange(server->port(), {versionRequest()}).error_number(), 0);
}

TEST_F(RemoteServerTest, AStalledRequestIsDroppedAfterItsDeadline) {
    ServerOptions options;
    options.requestTimeout = std::chrono::seconds(1);
    auto server = startServer(options);
    ASSERT_TRUE(server);
    auto stub = rpc::Kestlogon::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto stream = stub->Call(&context);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream->Write(frameOf("half", false)));
    rpc::Frame frame;
    EXPECT_FALSE(stream->Read(&frame));
    EXPECT_FALSE(stream->Finish().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(exchange(server->port(), {versionRequest()}).error_number(), 0);
}

// A call past the byte budget, or past the calls the server takes when none
// is a stranger's to drop, is answered busy; the calls held go on.
TEST_F(RemoteServerTest, PastItsBudgetOrItsCallsTheServerIsBusy) {
    ServerOptions options;
    options.maxCalls = 2;
    options.anonymousRequestBytes = 16 * 1024;
    options.requestBudget = 128 * 1024;
    auto server = startServer(options);
    ASSERT_TRUE(server);
    const int port = server->port();
    rpc::Request request;
    request.set_ticket(adminTicket(port));
    const std::string head = request.SerializeAsString();
    auto stub = rpc::Kestlogon::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()));
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::ClientReaderWriter<rpc::Frame, rpc::Frame>>> held;
    // Two administrators' unfinished requests of 50 KiB each: the budget is
    // spent for a third request and both places are taken.
    for (int i = 0; i < 2; ++i) {
        contexts.push_back(std::make_unique<grpc::ClientContext>());
        held.push_back(stub->Call(contexts.back().get()));
        ASSERT_TRUE(held.back()->Write(frameOf(head, false)));
        for (int k = 0; k < 5; ++k)
            ASSERT_TRUE(held.back()->Write(frameOf(std::string(10 * 1024, 'x'), false)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(exchange(port, {versionRequest()}).error_number(), err::kBusy);
    held.back()->WritesDone();
    rpc::Frame reply;
    EXPECT_TRUE(held.back()->Read(&reply));  // the held call is answered when it ends
    for (std::size_t i = 0; i < held.size(); ++i) {
        contexts[i]->TryCancel();
        (void)held[i]->Finish();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<rpc::Frame> big{frameOf(head, false)};
    for (int k = 0; k < 14; ++k)
        big.push_back(frameOf(std::string(10 * 1024, 'y'), k == 13));
    EXPECT_EQ(exchange(port, big).error_number(), err::kBusy);
    EXPECT_EQ(exchange(port, {versionRequest()}).error_number(), 0);
}

TEST_F(RemoteServerTest, ShutdownIsPromptWithACallInFlight) {
    auto server = startServer();
    ASSERT_TRUE(server);
    // A client that opens a call and never finishes its request.
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()),
                                       grpc::InsecureChannelCredentials());
    auto stub = rpc::Kestlogon::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto stream = stub->Call(&context);
    ASSERT_TRUE(stream->Write(frameOf("half", false)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto start = std::chrono::steady_clock::now();
    server->shutdown();
    server->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    context.TryCancel();
    (void)stream->Finish();
}

// Resident MiB and threads of a process, from /proc.
std::pair<long, long> footprint(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    long kib = 0, threads = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            kib = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0)
            threads = std::atol(line.c_str() + 8);
    }
    return {kib / 1024, threads};
}

// The attacks of a client written from the .proto files alone, on a running
// `kestlogon serve`: each holds its calls while the server must stay small,
// answer Version within half a second and serve an administrator.
TEST_F(RemoteServerTest, UnderAttackTheServerStaysSmallAndServes) {
    test::ServeProcess serve(dir_.path(), "127.0.0.1:0", {"--request-timeout", "4"});
    ASSERT_GT(serve.port(), 0);
    auto channel = grpc::CreateChannel(serve.server(), grpc::InsecureChannelCredentials());
    auto stub = rpc::Kestlogon::NewStub(channel);
    auto request = [](auto fill) {
        rpc::Request r;
        fill(r);
        return r.SerializeAsString();
    };
    // A million records of empty cells: a few megabytes on the wire.
    Recordset huge({{"EventID", ValueType::Integer, false}, {"Text"}});
    for (int i = 0; i < 1000000; ++i)
        huge.appendRecord(RecordStatus::New);
    const std::string hugeWire = encodeRecordset(huge);
    struct Attack {
        const char* name;
        int calls;
        std::string bytes;  // the request, sent in frames; unfinished when `stall`
        bool stall;
        int32_t answer;  // expected of a finished request
    };
    const Attack attacks[] = {
        {"UpdateRS of a million records without a ticket", 4,
         request([&](rpc::Request& r) { r.mutable_update_rs()->set_recordset(hugeWire); }), false,
         err::kNotLoggedOn},
        {"ChangePassword with a million-record user", 4,
         request([&](rpc::Request& r) { r.mutable_change_password()->set_user_record(hugeWire); }),
         false, err::kNotLoggedOn},
        {"127 MiB requests that never end", 4, std::string(127 << 20, 'x'), true, 0},
        {"200 stalled calls", 200, "half", true, 0},
        {"1500 stalled calls", 1500, "half", true, 0},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        struct Held {
            grpc::ClientContext context;
            std::unique_ptr<grpc::ClientReaderWriter<rpc::Frame, rpc::Frame>> stream;
        };
        std::vector<std::unique_ptr<Held>> held;
        std::atomic<long> mostMiB{0}, mostThreads{0};
        std::atomic<bool> attacking{true};
        std::thread watcher([&] {
            while (attacking) {
                auto [mib, threads] = footprint(serve.pid());
                mostMiB = std::max(mostMiB.load(), mib);
                mostThreads = std::max(mostThreads.load(), threads);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        for (int i = 0; i < attack.calls; ++i) {
            held.push_back(std::make_unique<Held>());
            held.back()->context.set_deadline(std::chrono::system_clock::now() +
                                              std::chrono::seconds(60));
            held.back()->stream = stub->Call(&held.back()->context);
        }
        std::vector<std::thread> senders;
        for (auto& h : held)
            senders.emplace_back([&, s = h->stream.get()] {
                const std::size_t step = remote::kRequestFrameBytes;
                for (std::size_t at = 0; at < attack.bytes.size(); at += step) {
                    // A stalled request's last frame never comes.
                    if (!s->Write(frameOf(attack.bytes.substr(at, step),
                                          !attack.stall && at + step >= attack.bytes.size())))
                        break;
                }
                if (!attack.stall)
                    s->WritesDone();
            });
        for (std::thread& t : senders)
            t.join();
        // Meanwhile the service answers, and serves an administrator.
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto bo = CreateObject(kBusinessRulesProgID, serve.server());
            ASSERT_TRUE(bo.ok()) << bo.error().description;
            EXPECT_TRUE(bo.value()->Version(false).ok());
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        }
        auto admin = CreateObject(kBusinessRulesProgID, serve.server()).value();
        std::string db = "Test", user = "admin", pw = "secret";
        RecordsetPtr record;
        auto logon = admin->ValidLogon(db, user, pw, record);
        EXPECT_TRUE(logon.ok() && logon.value() == -1);
        EXPECT_TRUE(admin->GetTable(db, "Users").ok());
        for (auto& h : held) {
            if (!attack.stall) {
                std::string bytes;
                remote::readFrames(*h->stream, bytes, 1 << 20);
                rpc::Reply reply;
                EXPECT_TRUE(reply.ParseFromString(bytes));
                EXPECT_EQ(reply.error_number(), attack.answer);
            }
            h->context.TryCancel();
            (void)h->stream->Finish();
        }
        attacking = false;
        watcher.join();
        EXPECT_LT(mostMiB, 250);
        EXPECT_LT(mostThreads, 100);
        std::cout << attack.name << ": at most " << mostMiB << " MiB resident, " << mostThreads
                  << " threads\n";
    }
}

// A table sent in parts, decoded part by part, is the table sent whole; a
// caller that does not ask for parts (an older client) gets one reply.
TEST_F(RemoteServerTest, ATableInPartsIsTheTableAndACallerThatAsksForNoPartsGetsItWhole) {
    std::string whole;
    for (std::size_t partRows : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE("rows a part: " + std::to_string(partRows));
        ServerOptions options;
        options.tablePartRows = partRows;
        auto server = startServer(options);
        ASSERT_TRUE(server);
        const std::string address = "127.0.0.1:" + std::to_string(server->port());
        auto bo = CreateObject(kBusinessRulesProgID, address).value();
        std::string db = "Test", user = "admin", pw = "secret";
        RecordsetPtr record;
        ASSERT_EQ(bo->ValidLogon(db, user, pw, record).value(), -1);
        auto table = bo->GetTable(db, "AdministerTables");
        ASSERT_TRUE(table.ok()) << table.error().description;
        ASSERT_GT(table.value()->RecordCount(), 5);
        const std::string bytes = encodeRecordset(*table.value(), EncodeScope::All);
        if (whole.empty())
            whole = bytes;
        EXPECT_EQ(bytes, whole);

        rpc::Request request;
        request.set_ticket(adminTicket(server->port()));
        request.mutable_get_table()->set_dsn("Test");
        request.mutable_get_table()->set_table("AdministerTables");
        rpc::Reply reply = exchange(server->port(), {frameOf(request.SerializeAsString(), true)});
        EXPECT_FALSE(reply.more());
        EXPECT_EQ(encodeRecordset(*decodeRecordset(reply.recordset()), EncodeScope::All), whole);
    }
}

}  // namespace
}  // namespace kest
