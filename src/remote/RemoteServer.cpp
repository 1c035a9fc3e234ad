#include "remote/RemoteServer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "kestlogon.grpc.pb.h"
#include "recordset/Wire.h"
#include "remote/CallTable.h"
#include "remote/Dispatcher.h"
#include "remote/Framing.h"
#include "remote/HealthService.h"
#include "remote/HostPort.h"
#include "remote/WorkQueue.h"
#include "service/Errors.h"
#include "service/HealthProbe.h"

namespace kest {

namespace {

using remote::CallTable;
using remote::Dispatcher;
using remote::leadingTicket;
using remote::setError;

Result<std::string> readPemFile(const std::string& file, const char* what) {
    // A private key that others may read is no secret, as with the pepper.
    struct stat st {};
    if (std::string_view(what) == "key" && ::stat(file.c_str(), &st) == 0 &&
        (st.st_mode & 077) != 0)
        return Error{err::kTls, "The TLS key file " + file +
                                    " may be read by others than its owner; make it private "
                                    "with chmod 600 " +
                                    file};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Error{err::kTls, "Cannot read the TLS " + std::string(what) + " file " + file};
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty())
        return Error{err::kTls, "The TLS " + std::string(what) + " file " + file + " is empty"};
    return text.str();
}

// Parts of a table a call may have queued, not yet written, besides the one
// being written: a caller that reads slowly holds up its own worker instead
// of growing the server.
constexpr std::size_t kPartsAhead = 2;

// The caller's address without its port, as the logon throttle's source:
// "ipv4:127.0.0.1:5123" is "ipv4:127.0.0.1".
std::string sourceOf(const std::string& peer) {
    const auto colon = peer.rfind(':');
    const bool inet = peer.starts_with("ipv4:") || peer.starts_with("ipv6:");
    return (inet && colon != std::string::npos ? peer.substr(0, colon) : peer).substr(0, 128);
}

// One call: reads the request's frames without holding a thread, hands the
// complete request to a worker and writes the reply's frames. Anything
// malformed is answered with err::kBadMessage; nothing a client sends ends
// the server. Deletes itself when gRPC is done with the call.
class CallReactor final : public grpc::ServerBidiReactor<rpc::Frame, rpc::Frame> {
public:
    CallReactor(CallTable& calls, grpc::CallbackServerContext* context)
        : calls_(calls), context_(context), source_(sourceOf(context->peer())) {
        id_ = calls_.admit(context, onProbation_);
        if (id_ == 0) {
            refuseBusy(describeError(err::kBusy));
            return;
        }
        StartRead(&frame_);
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            rpc::Reply reply;
            if (calls_.timedOut(id_))
                setError(reply,
                         {err::kTimeout, "Timeout: the request did not arrive within " +
                                             std::to_string(calls_.options.requestTimeout.count()) +
                                             " ms"});
            else
                setError(reply, {err::kBadMessage,
                                 "Bad message: the request ended before its last frame"});
            send(reply);
            return;
        }
        const std::string& data = frame_.data();
        if (onProbation_ && !administrator_) {
            // A call in a kept place is served only once its first frame
            // shows an administrator's session; asked once.
            std::string ticket = checked_ ? std::string()
                                          : leadingTicket(std::string_view(data).substr(
                                                0, std::min(data.size(), kTicketWindow)));
            checked_ = true;
            if (ticket.empty() || !calls_.workers.run([this, ticket = std::move(ticket)] {
                    administrator_ = calls_.dispatcher.administrator(ticket);
                    if (administrator_)
                        calls_.sessionKnown(id_);
                    OnReadDone(true);
                }))
                refuseBusy(describeError(err::kBusy));
            return;
        }
        const std::size_t limit =
            administrator_ ? calls_.options.maxRequestBytes : calls_.options.anonymousRequestBytes;
        if (data.size() > limit - std::min(limit, bytes_.size())) {
            if (!administrator_ && !checked_) {
                // Only now is it worth asking whether the caller has a session.
                checked_ = true;
                std::string start = bytes_.substr(0, kTicketWindow);
                start.append(data, 0, kTicketWindow - start.size());
                (void)calls_.workers.run([this, start = std::move(start)] {
                    administrator_ = calls_.dispatcher.administrator(leadingTicket(start));
                    if (administrator_)
                        calls_.sessionKnown(id_);
                    OnReadDone(true);
                });
                return;
            }
            rpc::Reply reply;
            if (administrator_)
                setError(reply, {err::kBadMessage, "Bad message: the request is larger than " +
                                                       std::to_string(limit) + " bytes"});
            else
                setError(reply, {err::kNotLoggedOn,
                                 "Not logged on: a request this large needs a valid session"});
            send(reply);
            return;
        }
        // What the announced size already took from the budget pays first.
        const std::size_t prepaid = std::min(prepaid_, data.size());
        if (!calls_.reserve(data.size() - prepaid)) {
            refuseBusy(
                "Server busy: the requests being received hold all the memory allowed for "
                "them; try again");
            return;
        }
        prepaid_ -= prepaid;
        reserved_ += data.size() - prepaid;
        // A large message grows in one step instead of by doubling, when the
        // budget holds the whole announced size; an announced size above
        // what this caller may send is never reserved.
        if (bytes_.empty() && frame_.total() > data.size() && frame_.total() <= limit) {
            const auto ahead = static_cast<std::size_t>(frame_.total()) - data.size();
            if (calls_.reserve(ahead)) {
                reserved_ += ahead;
                prepaid_ = ahead;
                bytes_.reserve(static_cast<std::size_t>(frame_.total()));
            }
        }
        bytes_.append(data);
        if (!frame_.last()) {
            calls_.moved(id_);
            // A request in several frames that begins with a ticket is asked
            // about at once: an administrator's slow upload is then no
            // stranger's stalled call that a crowd of strangers could evict.
            if (!administrator_ && !checked_) {
                if (std::string ticket =
                        leadingTicket(std::string_view(bytes_).substr(0, kTicketWindow));
                    !ticket.empty()) {
                    checked_ = true;
                    (void)calls_.workers.run([this, ticket = std::move(ticket)] {
                        administrator_ = calls_.dispatcher.administrator(ticket);
                        if (administrator_)
                            calls_.sessionKnown(id_);
                        StartRead(&frame_);
                    });
                    return;
                }
            }
            StartRead(&frame_);
            return;
        }
        calls_.requestComplete(id_);
        frame_.Clear();
        // Logons and password changes, whoever sends them, share half of
        // the workers; the rest stay free for administrators' calls.
        const bool coding = remote::hasTopLevelField(
            bytes_,
            {rpc::Request::kValidLogonFieldNumber, rpc::Request::kChangePasswordFieldNumber});
        const bool queued =

            calls_.workers.run(
                [this] {
                    rpc::Reply reply;
                    calls_.dispatcher.answer(
                        bytes_, reply, [this](rpc::Reply& part) { return send(part, false); },
                        source_);
                    dropRequest();
                    send(reply);
                },
                coding ? remote::WorkQueue::Lane::Coding : remote::WorkQueue::Lane::Served);
        if (!queued)
            refuseBusy(describeError(err::kBusy));
    }

    void OnWriteDone(bool ok) override {
        if (ok && remote::nextFrame(head_, tail_, offset_, started_, frame_)) {
            {
                std::lock_guard lock(outMutex_);
                lastWritten_ = std::chrono::steady_clock::now();
            }
            StartWrite(&frame_);
            return;
        }
        bool start = false, finish = false;
        {
            std::lock_guard lock(outMutex_);
            calls_.release(writingReserved_);
            writingReserved_ = 0;
            if (!ok) {
                // The caller is gone: what is still to come is dropped as it
                // comes, and the call ends once the worker has done.
                dropOutbox();
            }
            if (!outbox_.empty()) {
                startNext();
                start = true;
            } else {
                writing_ = false;
                finish = answered_;
            }
        }
        written_.notify_all();
        if (start)
            StartWrite(&frame_);
        else if (finish)
            Finish(grpc::Status::OK);
    }

    void OnDone() override {
        dropRequest();
        {
            std::lock_guard lock(outMutex_);
            calls_.release(writingReserved_);
            writingReserved_ = 0;
            dropOutbox();
        }
        if (id_ != 0)
            calls_.leave(id_);
        delete this;
    }

private:
    // Enough of the request's start to hold a ticket.
    static constexpr std::size_t kTicketWindow = 4096;

    void dropRequest() {
        calls_.release(reserved_);
        reserved_ = 0;
        prepaid_ = 0;
        std::string().swap(bytes_);
    }

    struct Outgoing {
        std::string head, tail;
        std::size_t reserved = 0;  // of the byte budget, while it waits to be written
    };

    // REQUIRES: outMutex_ held.
    void dropOutbox() {
        broken_ = true;
        for (const Outgoing& out : outbox_)
            calls_.release(out.reserved);
        outbox_.clear();
    }

    // A part may join the outbox once fewer than kPartsAhead wait and the
    // byte budget holds it; until then the worker waits for the caller to
    // read. A caller that takes nothing for `stalledReader`, or whose worker
    // would be one too many waiting, is cut off. REQUIRES: outMutex_ held by
    // `lock`. False when the part is to be dropped.
    bool roomForPart(std::unique_lock<std::mutex>& lock, Outgoing& out) {
        const std::size_t n = out.head.size() + out.tail.size();
        lastWritten_ = std::max(lastWritten_, std::chrono::steady_clock::now());
        bool waiting = false;
        while (!broken_) {
            if (outbox_.size() < kPartsAhead && calls_.reserve(n)) {
                out.reserved = n;
                break;
            }
            if (!waiting && !(waiting = calls_.waitForReader()))
                break;
            // Others' writes free the budget too, without telling this call.
            written_.wait_for(lock, std::chrono::milliseconds(50));
            if (std::chrono::steady_clock::now() - lastWritten_ >= calls_.options.stalledReader)
                break;
        }
        if (waiting)
            calls_.doneWaitingForReader();
        if (out.reserved == 0 && !broken_) {
            dropOutbox();
            context_->TryCancel();
        }
        return out.reserved != 0;
    }

    // Queues a reply, the last of the call unless `last` is false (a part of
    // a table, sent while the worker reads the next), and writes it when no
    // write is under way. A table goes out from its own buffer after the rest
    // of its reply: copying tens of megabytes into the serialized reply costs
    // more than sending them. The call ends after the last reply is written;
    // until then the reactor lives, so a worker may go on sending parts.
    // Answers whether the caller still takes replies.
    bool send(rpc::Reply& reply, bool last = true) {
        Outgoing out;
        const bool hasTable = reply.has_recordset();
        if (hasTable) {
            out.tail = std::move(*reply.mutable_recordset());
            reply.clear_recordset();
        }
        if (out.tail.size() <= static_cast<std::size_t>(INT_MAX) &&
            reply.SerializeToString(&out.head)) {
            if (hasTable)
                out.head +=
                    remote::bytesFieldHeader(rpc::Reply::kRecordsetFieldNumber, out.tail.size());
        } else {
            rpc::Reply failed;
            setError(failed, {err::kInternal, "The reply could not be encoded"});
            out.head = failed.SerializeAsString();
            out.tail.clear();
        }
        bool start = false, finish = false, taken = false;
        {
            std::unique_lock lock(outMutex_);
            answered_ = answered_ || last;
            if (!broken_ && (last || roomForPart(lock, out)))
                outbox_.push_back(std::move(out));
            taken = !broken_;
            if (!writing_) {
                if (!outbox_.empty()) {
                    startNext();
                    start = true;
                } else {
                    finish = answered_;
                }
            }
        }
        if (start)
            StartWrite(&frame_);
        else if (finish)
            Finish(grpc::Status::OK);
        return taken;
    }

    // Answers busy: an administrator at once, a stranger once the server's
    // pause is over, having given up its place.
    void refuseBusy(std::string why) {
        dropRequest();
        // A held refusal keeps nothing of what the caller sent: a frame may
        // hold 64 KiB.
        std::string().swap(*frame_.mutable_data());
        auto answer = [this, why = std::move(why)] {
            rpc::Reply reply;
            setError(reply, {err::kBusy, why});
            send(reply);
        };
        const uint64_t id = std::exchange(id_, 0);
        if (!administrator_ && calls_.holdRefusal(id, answer))
            return;
        id_ = id;
        answer();
    }

    // REQUIRES: outMutex_ held, outbox_ not empty, no write under way.
    void startNext() {
        head_ = std::move(outbox_.front().head);
        tail_ = std::move(outbox_.front().tail);
        writingReserved_ = outbox_.front().reserved;
        outbox_.pop_front();
        offset_ = 0;
        started_ = false;
        writing_ = true;
        remote::nextFrame(head_, tail_, offset_, started_, frame_);
    }

    CallTable& calls_;
    grpc::CallbackServerContext* context_;
    const std::string source_;  // the caller's address, for the logon throttle
    bool onProbation_ = false;  // in a place kept for administrators
    uint64_t id_ = 0;
    rpc::Frame frame_;
    std::string bytes_;         // the request so far
    std::size_t reserved_ = 0;  // of the byte budget, for bytes_
    std::size_t prepaid_ = 0;   // of reserved_, for frames still to come
    bool administrator_ = false;
    bool checked_ = false;
    std::string head_, tail_;  // the reply being written
    std::size_t offset_ = 0;
    bool started_ = false;
    std::mutex outMutex_;
    std::condition_variable written_;  // a write ended
    std::deque<Outgoing> outbox_;      // GUARDED_BY(outMutex_): replies still to write
    std::size_t writingReserved_ = 0;  // GUARDED_BY(outMutex_): of the budget, for head_ and tail_
    std::chrono::steady_clock::time_point lastWritten_;  // GUARDED_BY(outMutex_): a frame went
    bool writing_ = false;   // GUARDED_BY(outMutex_): a write is under way
    bool answered_ = false;  // GUARDED_BY(outMutex_): the last reply was queued
    bool broken_ = false;    // GUARDED_BY(outMutex_): a write failed
};

class KestlogonService final : public rpc::Kestlogon::CallbackService {
public:
    using rpc::Kestlogon::CallbackService::Call;
    KestlogonService(std::shared_ptr<ServiceCore> core, const ServerOptions& options)
        : calls_(std::move(core), options) {}

    grpc::ServerBidiReactor<rpc::Frame, rpc::Frame>* Call(
        grpc::CallbackServerContext* context) override {
        return new CallReactor(calls_, context);
    }

    void stop() { calls_.stop(); }
    void stopHolding() { calls_.stopHolding(); }

private:
    CallTable calls_;
};

class GrpcRemoteServer final : public RemoteServer {
public:
    GrpcRemoteServer(std::shared_ptr<ServiceCore> core, const ServerOptions& options)
        : dataDir_(core->dataDir()),
          service_(std::move(core), options),
          health_(options.healthWatches) {}
    ~GrpcRemoteServer() override { shutdown(); }

    Status build(const ServerOptions& options, const remote::HostPort& address) {
        std::shared_ptr<grpc::ServerCredentials> credentials;
        if (options.tlsCertFile.empty()) {
            credentials = grpc::InsecureServerCredentials();
        } else {
            auto cert = readPemFile(options.tlsCertFile, "certificate");
            if (!cert)
                return cert.error();
            auto key = readPemFile(options.tlsKeyFile, "key");
            if (!key)
                return key.error();
            grpc::SslServerCredentialsOptions ssl;
            ssl.pem_key_cert_pairs.push_back({key.value(), cert.value()});
            credentials = grpc::SslServerCredentials(ssl);
        }
        remote::skipMutexCycleChecks();
        grpc::ServerBuilder builder;
        builder.AddListeningPort(address.target(), credentials, &port_);
        builder.RegisterService(&service_);
        // Small calls, answered without the workers or a thread of their
        // own, from a status set here.
        builder.RegisterCallbackGenericService(&health_);
        // Requests come in small frames, so a call that stalls in the middle
        // of one holds little; bandwidth probing would let a stalled stream's
        // window, and what the transport buffers for it, grow.
        builder.SetMaxReceiveMessageSize(remote::kMaxRequestMessage);
        builder.SetMaxSendMessageSize(remote::kMaxGrpcMessage);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        server_ = builder.BuildAndStart();
        if (!server_ || port_ == 0) {
            server_.reset();
            // gRPC says only that it could not listen: an address that takes
            // a plain listener leaves the certificate and key as the cause.
            if (!options.tlsCertFile.empty() && listens(address))
                return Error{err::kTls, "Cannot listen on " + options.listen +
                                            " with TLS: the key in " + options.tlsKeyFile +
                                            " does not belong to the certificate in " +
                                            options.tlsCertFile + ", or either is no PEM file"};
            return Error{err::kBadArgument,
                         "Cannot listen on " + options.listen +
                             ": the address is in use, not local to this machine, or invalid"};
        }
        // NOT_SERVING until the data sources have been asked, which start()
        // does before it returns.
        probe_ = std::make_unique<HealthProbe>(
            dataDir_, options.healthEvery,
            [this, told = options.onHealth](bool serving, const std::string& why) {
                setServing(serving);
                if (told)
                    told(serving, why);
            });
        probe_->start();
        return okStatus();
    }

    void setServing(bool serving) { health_.setServing(serving); }

    int port() const override { return port_; }

    // Whether a plain socket could take the address.
    static bool listens(const remote::HostPort& address) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(address.port);
        if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0)
            return false;
        bool bound = false;
        for (addrinfo* a = found; a != nullptr && !bound; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0)
                continue;
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
            ::close(fd);
        }
        ::freeaddrinfo(found);
        return bound;
    }

    void wait() override {
        if (server_)
            server_->Wait();
    }
    void shutdown() override {
        std::lock_guard lock(mutex_);
        if (!server_ || stopped_)
            return;
        stopped_ = true;
        // NOT_SERVING at once, and for good: load balancers look elsewhere
        // while the calls in flight end.
        health_.shutdown();
        probe_->stop();
        // Calls still running after the grace period are cancelled, so that a
        // stop never waits on a client that has gone quiet.
        service_.stopHolding();
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
        service_.stop();
    }

private:
    std::filesystem::path dataDir_;
    KestlogonService service_;
    remote::HealthService health_;  // both outlive the server
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
    std::mutex mutex_;
    bool stopped_ = false;
    std::unique_ptr<HealthProbe> probe_;  // last: stopped before the rest goes
};

}  // namespace

Result<std::unique_ptr<RemoteServer>> RemoteServer::start(std::shared_ptr<ServiceCore> core,
                                                          const ServerOptions& options) {
    if (!core)
        return Error{err::kBadArgument, "No service to serve"};
    auto address = remote::parseHostPort(options.listen, 0, true);
    if (!address)
        return address.error();
    const bool tls = !options.tlsCertFile.empty() || !options.tlsKeyFile.empty();
    if (tls && (options.tlsCertFile.empty() || options.tlsKeyFile.empty()))
        return Error{err::kTls, "TLS needs both a certificate file and a key file"};
    if (!tls && !remote::isLoopbackHost(address.value().host))
        return Error{err::kTls, "Refusing to listen on " + options.listen +
                                    " without TLS: only loopback addresses (127.0.0.0/8, ::1, "
                                    "localhost) may be served unencrypted; give a certificate "
                                    "and a key"};
    auto server = std::make_unique<GrpcRemoteServer>(std::move(core), options);
    KEST_TRY(server->build(options, address.value()));
    return std::unique_ptr<RemoteServer>(std::move(server));
}

}  // namespace kest
