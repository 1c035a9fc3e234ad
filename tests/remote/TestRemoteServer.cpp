#include "remote/RemoteServer.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "health.grpc.pb.h"
#include "kestlogon.grpc.pb.h"
#include "recordset/Wire.h"
#include "remote/Framing.h"
#include "remote/ObjectFactory.h"
#include "remote/WorkQueue.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Provisioning.h"
#include "service/ServiceCore.h"
#include "service/Storage.h"
#include "service/TicketCache.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace kest {
namespace {

using std::chrono::steady_clock;

std::unique_ptr<rpc::Kestlogon::Stub> stubFor(int port) {
    return rpc::Kestlogon::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                       grpc::InsecureChannelCredentials()));
}

// A call of the test's own, cancelled and finished when it goes.
struct Call {
    explicit Call(rpc::Kestlogon::Stub& stub, int seconds = 30) {
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
        stream = stub.Call(&context);
    }
    ~Call() {
        context.TryCancel();
        if (!finished)
            (void)stream->Finish();
    }
    grpc::Status finish() {
        finished = true;
        return stream->Finish();
    }
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<rpc::Frame, rpc::Frame>> stream;
    bool finished = false;
};

rpc::Frame frameOf(std::string data, bool last) {
    rpc::Frame frame;
    frame.set_data(std::move(data));
    frame.set_last(last);
    return frame;
}

std::string requestOf(const std::function<void(rpc::Request&)>& fill) {
    rpc::Request r;
    fill(r);
    return r.SerializeAsString();
}

// A request of `head` and `parts` fillers of `kib` KiB each, in frames, the
// last frame marked last unless the request is to stay unfinished.
std::vector<rpc::Frame> framesOf(const std::string& head, int parts, int kib,
                                 bool finished = true) {
    std::vector<rpc::Frame> frames{frameOf(head, finished && parts == 0)};
    for (int i = 0; i < parts; ++i)
        frames.push_back(frameOf(std::string(kib * 1024, 'x'), finished && i + 1 == parts));
    return frames;
}

// Sends raw frames, as a client of its own would, and returns the reply.
rpc::Reply ask(int port, const std::vector<rpc::Frame>& frames) {
    auto stub = stubFor(port);
    Call call(*stub, 10);
    for (const auto& frame : frames)
        call.stream->Write(frame);
    call.stream->WritesDone();
    std::string bytes;
    for (rpc::Frame frame; call.stream->Read(&frame);)
        bytes += frame.data();
    EXPECT_TRUE(call.finish().ok());
    rpc::Reply reply;
    EXPECT_TRUE(reply.ParseFromString(bytes));
    return reply;
}

// The server answers a Version request at once.
int32_t versionAnswer(int port) {
    const auto version = [](rpc::Request& r) { r.mutable_version()->set_flag(false); };
    return ask(port, {frameOf(requestOf(version), true)}).error_number();
}

// A service object on `server`, logged on as admin through the client.
BusinessObjectPtr adminObject(const std::string& server) {
    auto bo = CreateObject(kBusinessRulesProgID, server).value();
    std::string db = "Test", user = "admin", pw = "secret";
    RecordsetPtr record;
    EXPECT_EQ(bo->ValidLogon(db, user, pw, record).value(), -1);
    return bo;
}

// The ticket of a new administrator's session, for requests of the test's own.
std::string adminTicket(int port) {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    adminObject(server);
    return TicketCache::instance().get(server, "Test").value_or("");
}

class RemoteServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            initDataSource(
                {.dataDir = dir_.path(), .dsn = "Test", .adminName = "admin", .password = "secret"})
                .ok());
        core_ = std::make_shared<ServiceCore>(dir_.path());
    }

    std::unique_ptr<RemoteServer> startServer(const std::function<void(ServerOptions&)>& adjust =
                                                  [](ServerOptions&) {}) {
        ServerOptions options;
        adjust(options);
        auto started = RemoteServer::start(core_, options);
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().description);
        return started.ok() ? std::move(started.value()) : nullptr;
    }

    test::TempDir dir_;
    std::shared_ptr<ServiceCore> core_;
};

// Without TLS the server listens on loopback only: passwords would cross
// the network in clear.
TEST_F(RemoteServerTest, ListensOnLoopbackOnlyAndRefusesMalformedAddresses) {
    // The error number of a start on `listen` with `cert` alone, 0 when it starts.
    auto refusal = [&](const char* listen, const char* cert = "") {
        ServerOptions options;
        options.listen = listen;
        options.tlsCertFile = cert;
        auto started = RemoteServer::start(core_, options);
        return started.ok() ? 0 : started.error().number;
    };
    for (const char* loopback : {"127.0.0.1:0", "127.1.2.3:0", "localhost:0"})
        EXPECT_EQ(refusal(loopback), 0) << loopback;
    for (const char* away : {"0.0.0.0:0", "192.0.2.7:0", "[::]:0", "example.org:0"})
        EXPECT_EQ(refusal(away), err::kTls) << away;
    EXPECT_EQ(refusal("127.0.0.1:0", "cert.pem"), err::kTls) << "a certificate without its key";
    for (const char* malformed : {"", ":0", "127.0.0.1:port", "127.0.0.1:70000", "a b:1"})
        EXPECT_NE(refusal(malformed), 0) << malformed;
}

// Garbage is a bad message; a caller without a session may send little, one
// with a session up to the cap; a request that never ends is dropped after
// its deadline. The server keeps serving, and a request still coming in
// does not hold up its shutdown either.
TEST_F(RemoteServerTest, GarbageOversizedAndStalledRequestsAreRefusedAndShutdownIsPrompt) {
    auto server = startServer([&](ServerOptions& o) {
        o.maxRequestBytes = 64 * 1024;
        o.anonymousRequestBytes = 16 * 1024;
        o.requestTimeout = std::chrono::seconds(1);
    });
    ASSERT_TRUE(server);
    const int port = server->port();
    // Bytes that are no Request at all, a Request naming no operation, and a
    // stream that ends before the last frame.
    for (const rpc::Frame& frame :
         {frameOf("\xff\xff\xff\xff garbage", true),
          frameOf(rpc::Request().SerializeAsString(), true), frameOf("partial", false)})
        EXPECT_EQ(ask(port, {frame}).error_number(), err::kBadMessage) << frame.data();
    // A recordset that does not decode, inside a valid request: without a
    // session it is not even looked at.
    rpc::Request update;
    update.mutable_update_rs()->set_dsn("Test");
    update.mutable_update_rs()->set_table("Events");
    update.mutable_update_rs()->set_recordset("\x0a\x7f not a recordset");
    for (const std::string& ticket : {std::string(), adminTicket(port)}) {
        SCOPED_TRACE(ticket.empty() ? "without a session" : "with a session");
        update.set_ticket(ticket);
        rpc::Reply reply = ask(port, {frameOf(update.SerializeAsString(), true)});
        EXPECT_EQ(reply.error_number(), ticket.empty() ? err::kNotLoggedOn : err::kBadMessage)
            << reply.error_description();
        reply =
            ask(port, framesOf(requestOf([&](rpc::Request& r) { r.set_ticket(ticket); }), 3, 40));
        EXPECT_EQ(reply.error_number(), ticket.empty() ? err::kNotLoggedOn : err::kBadMessage);
        EXPECT_NE(reply.error_description().find(ticket.empty() ? "session" : "larger"),
                  std::string::npos);
    }
    auto stub = stubFor(port);
    {
        Call call(*stub);
        const auto start = steady_clock::now();
        ASSERT_TRUE(call.stream->Write(frameOf("half", false)));
        rpc::Frame frame;
        EXPECT_FALSE(call.stream->Read(&frame));
        EXPECT_FALSE(call.finish().ok());
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_EQ(versionAnswer(port), 0);
    Call call(*stub);
    ASSERT_TRUE(call.stream->Write(frameOf("half", false)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = steady_clock::now();
    server->shutdown();
    server->wait();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
}

// A call past the byte budget, or past the calls the server takes when none
// is a stranger's to drop, is answered busy unless it is an administrator's,
// a stranger only after a pause; the calls held go on.
TEST_F(RemoteServerTest, PastItsBudgetOrItsCallsTheServerIsBusy) {
    constexpr auto kPause = std::chrono::milliseconds(300);
    auto server = startServer([&](ServerOptions& o) {
        o.anonymousRequestBytes = 16 * 1024;
        o.requestBudget = 128 * 1024;
        o.maxCalls = 2;
        o.busyPause = kPause;
    });
    ASSERT_TRUE(server);
    const int port = server->port();
    const std::string ticket = adminTicket(port);
    const std::string head = requestOf([&](rpc::Request& r) { r.set_ticket(ticket); });
    auto stub = stubFor(port);
    {
        // Two administrators' unfinished requests of 50 KiB each: the budget
        // is spent for a third request and both places are taken.
        std::vector<std::unique_ptr<Call>> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(std::make_unique<Call>(*stub));
            for (const rpc::Frame& frame : framesOf(head, 5, 10, false))
                ASSERT_TRUE(held.back()->stream->Write(frame));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A place kept aside serves only a call that shows an
        // administrator's live session, not one that claims one; the
        // strangers, refused, keep no place while they wait for the answer.
        using Shown = std::pair<std::string, int32_t>;
        std::vector<std::thread> askers;
        for (const auto& [shown, answer] :
             {Shown{"", err::kBusy}, Shown{"Test/forged", err::kBusy}, Shown{ticket, 0}}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(answer == 0 ? 100 : 0));
            askers.emplace_back([&, shown, answer] {
                const std::string version = requestOf([&](rpc::Request& r) {
                    r.set_ticket(shown);
                    r.mutable_version()->set_flag(false);
                });
                const auto start = steady_clock::now();
                EXPECT_EQ(ask(port, {frameOf(version, true)}).error_number(), answer) << shown;
                EXPECT_EQ(steady_clock::now() - start >= kPause, answer != 0) << shown;
            });
        }
        for (std::thread& t : askers)
            t.join();
        EXPECT_EQ(test::healthCheck(port), test::kServing);  // not one of the calls
        held.back()->stream->WritesDone();
        rpc::Frame reply;
        EXPECT_TRUE(held.back()->stream->Read(&reply));  // answered when it ends
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ask(port, framesOf(head, 14, 10)).error_number(), err::kBusy);
    EXPECT_EQ(versionAnswer(port), 0);
    // An administrator's slow upload keeps its place while strangers with
    // stalled calls come and evict each other.
    Call upload(*stub);
    for (const rpc::Frame& frame : framesOf(head, 1, 10, false))
        ASSERT_TRUE(upload.stream->Write(frame));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<Call>> strangers;
    for (int i = 0; i < 3; ++i) {
        strangers.push_back(std::make_unique<Call>(*stub));
        strangers.back()->stream->Write(frameOf("half", false));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(upload.stream->Write(frameOf("", true)));
    upload.stream->WritesDone();
    rpc::Frame answered;
    EXPECT_TRUE(upload.stream->Read(&answered)) << "the upload was evicted";
}

// Strangers refused while an administrator's upload holds the one place
// wait for their answers, as many as the server holds; the next is answered
// at once, and a server that stops answers the waiting ones at once.
TEST_F(RemoteServerTest, HeldRefusalsAreBoundedAndAStopAnswersThemAtOnce) {
    constexpr auto kPause = std::chrono::seconds(8);  // under the callers' deadline of 10 s
    auto server = startServer([&](ServerOptions& o) {
        o.maxCalls = 1;
        o.busyPause = kPause;
        o.heldRefusals = 2;
    });
    ASSERT_TRUE(server);
    const int port = server->port();
    const std::string head = requestOf([&](rpc::Request& r) { r.set_ticket(adminTicket(port)); });
    auto stub = stubFor(port);
    Call upload(*stub);
    for (const rpc::Frame& frame : framesOf(head, 1, 10, false))
        ASSERT_TRUE(upload.stream->Write(frame));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string version = requestOf([](rpc::Request& r) { r.mutable_version(); });
    auto busyWithin = [&](std::chrono::milliseconds most) {
        const auto start = steady_clock::now();
        EXPECT_EQ(ask(port, {frameOf(version, true)}).error_number(), err::kBusy);
        EXPECT_LT(steady_clock::now() - start, most);
    };
    std::vector<std::thread> held;
    for (int i = 0; i < 2; ++i)
        held.emplace_back([&] { busyWithin(kPause / 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    busyWithin(std::chrono::milliseconds(2000));
    server->shutdown();
    for (std::thread& t : held)
        t.join();
}

// Health watches, as a load balancer or a stranger opens them, from the
// standard .proto alone: each is told SERVING at once and NOT_SERVING when
// the server stops; past the server's number the next is refused, and a
// place comes free when a watcher goes.
TEST_F(RemoteServerTest, HealthWatchesAreBoundedAndToldWhenTheServerStops) {
    using grpc::health::v1::Health;
    using grpc::health::v1::HealthCheckRequest;
    using grpc::health::v1::HealthCheckResponse;
    auto server = startServer([](ServerOptions& o) { o.healthWatches = 3; });
    ASSERT_TRUE(server);
    auto stub = Health::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()),
                                                    grpc::InsecureChannelCredentials()));
    struct Watch {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;
        HealthCheckResponse told;
    };
    auto open = [&](const std::string& service) {
        auto w = std::make_unique<Watch>();
        w->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        HealthCheckRequest request;
        request.set_service(service);
        w->reader = stub->Watch(&w->context, request);
        return w;
    };
    std::vector<std::unique_ptr<Watch>> watches;
    for (const auto& [service, status] :
         {std::pair{"", HealthCheckResponse::SERVING},
          std::pair{"kest.rpc.Kestlogon", HealthCheckResponse::SERVING},
          std::pair{"elsewhere", HealthCheckResponse::SERVICE_UNKNOWN}}) {
        watches.push_back(open(service));
        ASSERT_TRUE(watches.back()->reader->Read(&watches.back()->told)) << service;
        EXPECT_EQ(watches.back()->told.status(), status) << service;
    }
    auto refused = open("");
    EXPECT_FALSE(refused->reader->Read(&refused->told));
    EXPECT_EQ(refused->reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    watches.back()->context.TryCancel();
    (void)watches.back()->reader->Finish();
    watches.pop_back();
    for (int tries = 0; tries < 50; ++tries) {
        watches.push_back(open(""));
        if (watches.back()->reader->Read(&watches.back()->told))
            break;
        (void)watches.back()->reader->Finish();
        watches.pop_back();  // the place is freed once the server sees the caller gone
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(watches.size(), 3u);
    for (const auto& [service, code] : {std::pair{"", grpc::StatusCode::OK},
                                        std::pair{"elsewhere", grpc::StatusCode::NOT_FOUND}}) {
        grpc::ClientContext context;
        HealthCheckRequest request;
        request.set_service(service);
        HealthCheckResponse answer;
        EXPECT_EQ(stub->Check(&context, request, &answer).error_code(), code) << service;
        EXPECT_EQ(answer.status(), code == grpc::StatusCode::OK ? HealthCheckResponse::SERVING
                                                                : HealthCheckResponse::UNKNOWN);
    }
    server->shutdown();
    for (auto& w : watches) {
        ASSERT_TRUE(w->reader->Read(&w->told));
        EXPECT_EQ(w->told.status(), HealthCheckResponse::NOT_SERVING);
    }
}

// Jobs that code passwords take at most their share of the workers and wait
// while other jobs are queued: a flood of logons leaves workers to the rest.
TEST(WorkQueueTest, CodingJobsNeverTakeMoreThanTheirShare) {
    std::atomic<int> coding{0}, most{0}, served{0};
    std::atomic<bool> release{false};
    {
        remote::WorkQueue queue(4, 2);
        auto code = [&] {
            most = std::max(most.load(), ++coding);
            while (!release)
                std::this_thread::yield();
            --coding;
        };
        std::size_t queued = 0;  // two run, the rest wait up to the bound
        constexpr std::size_t kBound = remote::WorkQueue::kCodingQueue;
        for (std::size_t i = 0; i < kBound + 8; ++i)
            queued += queue.run(code, remote::WorkQueue::Lane::Coding) ? 1 : 0;
        EXPECT_TRUE(queued >= kBound && queued <= kBound + 2) << queued;
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(queue.run([&] { ++served; }));
        for (int i = 0; i < 500 && served < 20; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(served.load(), 20) << "served jobs waited behind the coding ones";
        release = true;
    }  // runs what is queued, then joins
    EXPECT_EQ(most.load(), 2);
}

// Resident MiB and threads of a process, from /proc.
std::pair<long, long> footprint(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    long kib = 0, threads = 0;
    for (std::string key; in >> key;)
        if (key == "VmRSS:" || key == "Threads:")
            in >> (key == "VmRSS:" ? kib : threads);
    return {kib / 1024, threads};
}

// The attacks of a client written from the .proto files alone, on a running
// `kestlogon serve`: each holds its calls while the server must stay small,
// answer Version and health within half a second and serve an administrator.
TEST_F(RemoteServerTest, UnderAttackTheServerStaysSmallAndServes) {
    test::ServeProcess serve(dir_.path(), "127.0.0.1:0", {"--request-timeout", "4"});
    ASSERT_GT(serve.port(), 0);
    auto stub = stubFor(serve.port());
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
    };
    const Attack attacks[] = {
        {"UpdateRS of a million records without a ticket", 4,
         requestOf([&](rpc::Request& r) { r.mutable_update_rs()->set_recordset(hugeWire); }),
         false},
        {"ChangePassword with a million-record user", 4, requestOf([&](rpc::Request& r) {
             r.mutable_change_password()->set_user_record(hugeWire);
         }),
         false},
        {"127 MiB requests that never end", 4, std::string(127 << 20, 'x'), true},
        {"200 stalled calls", 200, "half", true},
        {"1500 stalled calls", 1500, "half", true},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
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
        std::vector<std::unique_ptr<Call>> held;
        std::vector<std::jthread> senders;
        for (int i = 0; i < attack.calls; ++i)
            held.push_back(std::make_unique<Call>(*stub, 60));
        for (auto& h : held)
            senders.emplace_back([&, s = h->stream.get()] {
                const std::size_t step = remote::kRequestFrameBytes, size = attack.bytes.size();
                // A stalled request's last frame never comes.
                for (std::size_t at = 0; at < size; at += step)
                    if (!s->Write(frameOf(attack.bytes.substr(at, step),
                                          !attack.stall && at + step >= size)))
                        break;
                if (!attack.stall)
                    s->WritesDone();
            });
        senders.clear();  // joins them
        // Meanwhile the service answers, and serves an administrator.
        for (int i = 0; i < 3; ++i) {
            const auto start = steady_clock::now();
            auto bo = CreateObject(kBusinessRulesProgID, serve.server());
            ASSERT_TRUE(bo.ok()) << bo.error().description;
            EXPECT_TRUE(bo.value()->Version(false).ok());
            EXPECT_EQ(test::healthCheck(serve.port()), test::kServing);
            EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(500));
        }
        std::string db = "Test";
        EXPECT_TRUE(adminObject(serve.server())->GetTable(db, "Users").ok());
        for (auto& h : held) {
            if (attack.stall)
                continue;
            std::string bytes;
            remote::readFrames(*h->stream, bytes, 1 << 20);
            rpc::Reply reply;
            EXPECT_TRUE(reply.ParseFromString(bytes));
            EXPECT_EQ(reply.error_number(), err::kNotLoggedOn);
        }
        held.clear();
        attacking = false;
        watcher.join();
        EXPECT_LT(mostMiB, 250);
        EXPECT_LT(mostThreads, 100);
    }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
std::size_t allocatedBytes() {
    return __sanitizer_get_current_allocated_bytes();
}
#else
std::size_t allocatedBytes() {
    return mallinfo2().uordblks;
}
#endif

// Callers who ask for a 30 MB table in parts and never read them: what waits
// for them stays within the byte budget, and a later call is served.
TEST_F(RemoteServerTest, ReadersWhoNeverReadHoldNoMoreThanTheBudget) {
    ASSERT_TRUE(openStorage(dir_.path(), findDataSource(dir_.path(), "Test").value(), false)
                    .value()
                    ->execute("INSERT INTO Events (EventID, Type, Code, Text) WITH RECURSIVE "
                              "n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < "
                              "30999) SELECT i, 'Logon', 1, printf('%01000d', i) FROM n")
                    .ok());
    auto server = startServer([](ServerOptions& o) {
        o.requestBudget = std::size_t{8} << 20;
        o.tablePartRows = 1000;
        o.stalledReader = std::chrono::milliseconds(200);
    });
    ASSERT_TRUE(server);
    const int port = server->port();
    const std::string ticket = adminTicket(port);
    auto request = [&](bool table) {
        return frameOf(requestOf([&](rpc::Request& r) {
                           r.set_ticket(ticket);
                           if (table) {
                               r.mutable_get_table()->set_dsn("Test");
                               r.mutable_get_table()->set_table("Events");
                               r.mutable_get_table()->set_in_parts(true);
                           } else {
                               r.mutable_get_unique_id()->set_dsn("Test");
                               r.mutable_get_unique_id()->set_key_field("OptionID");
                           }
                       }),
                       true);
    };
    auto stub = stubFor(port);
    const std::size_t before = allocatedBytes();
    std::vector<std::unique_ptr<Call>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::make_unique<Call>(*stub));
        ASSERT_TRUE(readers.back()->stream->Write(request(true)));
        readers.back()->stream->WritesDone();
    }
    std::size_t most = 0;
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        most = std::max(most, allocatedBytes() - before);
    }
    EXPECT_LT(most, std::size_t{48} << 20);
    EXPECT_EQ(ask(port, {request(false)}).error_number(), 0);
}

// A table sent in parts, decoded part by part or taken as its parts, is the
// table sent whole; a caller that does not ask for parts (an older client)
// gets one reply.
TEST_F(RemoteServerTest, ATableInPartsIsTheTableAndACallerThatAsksForNoPartsGetsItWhole) {
    std::string whole;
    for (std::size_t partRows : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE("rows a part: " + std::to_string(partRows));
        auto server = startServer([&](ServerOptions& o) { o.tablePartRows = partRows; });
        ASSERT_TRUE(server);
        std::string db = "Test";
        auto bo = adminObject("127.0.0.1:" + std::to_string(server->port()));
        auto table = bo->GetTable(db, "AdministerTables");
        ASSERT_TRUE(table.ok()) << table.error().description;
        ASSERT_GT(table.value()->RecordCount(), 5);
        const std::string bytes = encodeRecordset(*table.value(), EncodeScope::All);
        if (whole.empty())
            whole = bytes;
        EXPECT_EQ(bytes, whole);
        // Taken part by part and put together again; a cancel ends the read.
        int parts = 0;
        RecordsetPtr joined;
        ReadCancel cancel;
        auto join = [&](RecordsetPtr p) {
            if (joined)
                joined->appendRecords(std::move(*p));
            else
                joined = p;
        };
        auto rest = bo->GetTableInParts(
            db, "AdministerTables", 0,
            [&](RecordsetPtr p) {
                join(p);
                ++parts;
            },
            nullptr);
        ASSERT_TRUE(rest.ok()) << rest.error().description;
        join(rest.value());
        EXPECT_EQ(encodeRecordset(*joined, EncodeScope::All), whole);
        EXPECT_EQ(parts,
                  partRows ? (table.value()->RecordCount() - 1) / static_cast<int>(partRows) : 0);
        auto stopped = bo->GetTableInParts(
            db, "AdministerTables", 0, [&](RecordsetPtr) { cancel.cancel(); }, &cancel);
        EXPECT_EQ(stopped.ok() ? 0 : stopped.error().number, partRows ? err::kCancelled : 0);

        const std::string ticket = adminTicket(server->port());
        const std::string request = requestOf([&](rpc::Request& r) {
            r.set_ticket(ticket);
            r.mutable_get_table()->set_dsn("Test");
            r.mutable_get_table()->set_table("AdministerTables");
        });
        rpc::Reply reply = ask(server->port(), {frameOf(request, true)});
        EXPECT_FALSE(reply.more());
        EXPECT_EQ(encodeRecordset(*decodeRecordset(reply.recordset()), EncodeScope::All), whole);
    }
}

}  // namespace
}  // namespace kest
