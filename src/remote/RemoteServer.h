#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "service/Result.h"
#include "service/ServiceCore.h"

namespace kest {

struct ServerOptions {
    std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
    std::string tlsCertFile;             // PEM; with tlsKeyFile, serve over TLS
    std::string tlsKeyFile;
    // A request larger than this, all frames together, is refused with
    // err::kBadMessage before it is parsed.
    std::size_t maxRequestBytes = std::size_t{256} << 20;
    // What a request may hold until its ticket is known to be a live
    // administrator's session: the operations that need none (Version,
    // ValidLogon, ChangePassword) are far smaller. More is refused with
    // err::kNotLoggedOn, unread.
    std::size_t anonymousRequestBytes = std::size_t{64} << 10;
    // All requests being received, together; a call that would pass it is
    // refused with err::kBusy and the others go on.
    std::size_t requestBudget = std::size_t{512} << 20;
    // Calls in progress at once. Beyond it, the oldest call still waiting for
    // the rest of a request without a session is dropped to make room, and
    // when there is none the new call is answered err::kBusy at once.
    int maxCalls = 256;
    // A request must have arrived whole this long after its call began;
    // a call still waiting then is answered err::kTimeout.
    std::chrono::milliseconds requestTimeout{30'000};
    // A caller without a session refused as busy hears it this long after:
    // refused at once, a crowd of strangers comes straight back and spends
    // the processors on being refused, those that serve administrators
    // among them. 0 refuses at once. At most `heldRefusals` wait so; more
    // are refused at once, and a server that stops answers them all at once.
    std::chrono::milliseconds busyPause{1'000};
    std::size_t heldRefusals = 1024;
    // Threads that run the operations (database work, password coding).
    int workers = 4;
    // A caller that takes tables in parts gets this many rows a part, each
    // sent while the next is read; 0 sends every table whole.
    std::size_t tablePartRows = 32768;
    // How often the health service asks every data source whether it
    // answers; 0 asks once, at the start.
    std::chrono::milliseconds healthEvery{1000};
    // Health Watch streams open at once; more are refused. Each holds a
    // stream of the server's, whoever opens it.
    std::size_t healthWatches = 64;
    // Told once from start(), then on the probe's thread each time the
    // instance starts or stops serving, and why (naming files of this
    // server: for its log only).
    std::function<void(bool serving, const std::string& why)> onHealth;
    // A caller that takes no frame of its reply for this long while parts of
    // a table wait for it is cut off: its worker, and the database
    // connection it reads on, are needed by others.
    std::chrono::milliseconds stalledReader{5'000};
};

// The service over the network (gRPC). Large tables travel in chunks, so no
// message limit caps a table's size. Without TLS it listens on loopback
// addresses only and refuses any other (err::kTls). A call waiting for its
// request holds no thread: calls are served by gRPC's callback interface,
// and only complete requests reach the worker threads.
//
// It also answers the standard health service (grpc.health.v1.Health, Check
// and Watch) for load balancers: SERVING, for the whole server ("") and for
// kest.rpc.Kestlogon, only while every data source of the data folder
// answers, NOT_SERVING otherwise and from shutdown() on. Health calls are
// not counted against maxCalls: a server at its limit still tells how it is.
// At most `healthWatches` Watch streams are open at once.
class RemoteServer {
public:
    static Result<std::unique_ptr<RemoteServer>> start(std::shared_ptr<ServiceCore> core,
                                                       const ServerOptions& options);
    virtual ~RemoteServer() = default;
    virtual int port() const = 0;  // the port actually bound
    virtual void wait() = 0;       // until shutdown()
    virtual void shutdown() = 0;   // stops accepting, ends calls in flight
};

}  // namespace kest
