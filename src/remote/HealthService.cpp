#include "remote/HealthService.h"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/Framing.h"

namespace kest::remote {

namespace {

constexpr std::string_view kCheck = "/grpc.health.v1.Health/Check";
constexpr std::string_view kWatch = "/grpc.health.v1.Health/Watch";
// A request holds a service's name; nothing longer is read.
constexpr std::size_t kMaxRequest = 1024;

// HealthCheckResponse: field 1, the status, a varint of one byte.
grpc::ByteBuffer responseOf(int status) {
    const char bytes[2] = {0x08, static_cast<char>(status)};
    grpc::Slice slice(bytes, sizeof bytes);
    return grpc::ByteBuffer(&slice, 1);
}

// The service named by a HealthCheckRequest (field 1); none for bytes that
// are no such message.
std::optional<std::string> serviceNamed(const grpc::ByteBuffer& request) {
    if (request.Length() > kMaxRequest)
        return std::nullopt;
    std::vector<grpc::Slice> slices;
    if (!request.Dump(&slices).ok())
        return std::nullopt;
    std::string bytes;
    for (const grpc::Slice& s : slices)
        bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    auto name = lastBytesField(bytes, 1);
    return name ? std::optional<std::string>(*name) : std::nullopt;
}

}  // namespace

// One call of the service: Check answers once; Watch tells the status, and
// again whenever it changes, until the caller goes or the server stops.
// Writes go one at a time: a change that comes meanwhile is told after, and
// only the newest of several.
class HealthService::Call final : public grpc::ServerGenericBidiReactor {
public:
    Call(HealthService& service, const std::string& method) : service_(service) {
        if (method != kCheck && method != kWatch) {
            finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
            return;
        }
        watching_ = method == kWatch;
        StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
        const std::optional<std::string> name = ok ? serviceNamed(in_) : std::nullopt;
        if (!name) {
            finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "No health check request"));
            return;
        }
        const bool known = name->empty() || *name == "kest.rpc.Kestlogon";
        if (watching_) {
            if (!service_.watch(this, known))
                finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                    "Too many health watches are open"));
            return;
        }
        if (!known) {
            finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "Unknown service"));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        out_ = responseOf(service_.status());
        StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }

    // Tells a Watch the status, unless it was the last told.
    void tell(int status) {
        {
            std::lock_guard lock(mutex_);
            if (finished_ || ending_)
                return;
            if (writing_) {
                pending_ = status;
                return;
            }
            if (status == told_)
                return;
            told_ = status;
            writing_ = true;
            out_ = responseOf(status);
        }
        StartWrite(&out_);
    }

    void OnWriteDone(bool ok) override {
        bool again = false, end = false;
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
            ending_ = end = ending_ || !ok;
            if (!ending_ && pending_ != 0 && pending_ != told_) {
                told_ = pending_;
                writing_ = again = true;
                out_ = responseOf(told_);
            }
            pending_ = 0;
        }
        if (again)
            StartWrite(&out_);
        else if (end)
            finish(grpc::Status::CANCELLED);
    }

    void OnCancel() override {
        bool idle = false;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            idle = !writing_;
        }
        if (idle)
            finish(grpc::Status::CANCELLED);
    }

    void OnDone() override {
        service_.forget(this);
        delete this;
    }

    bool registered = false;  // GUARDED_BY(service_.mutex_): counted in open_

private:
    void finish(grpc::Status status) {
        {
            std::lock_guard lock(mutex_);
            if (finished_)
                return;
            finished_ = true;
        }
        Finish(std::move(status));
    }

    HealthService& service_;
    bool watching_ = false;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;  // GUARDED_BY(mutex_) until its write is started
    std::mutex mutex_;
    int told_ = 0;           // GUARDED_BY(mutex_)
    int pending_ = 0;        // GUARDED_BY(mutex_): to tell once the write is done
    bool writing_ = false;   // GUARDED_BY(mutex_)
    bool ending_ = false;    // GUARDED_BY(mutex_): cancelled, or the caller gone
    bool finished_ = false;  // GUARDED_BY(mutex_)
};

void HealthService::setServing(bool serving) {
    set(serving ? kServing : kNotServing, false);
}

void HealthService::shutdown() {
    set(kNotServing, true);
}

grpc::ServerGenericBidiReactor* HealthService::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
    return new Call(*this, context->method());
}

// Gone calls leave the set in OnDone, under the same lock: a call told here
// is alive.
bool HealthService::watch(Call* call, bool known) {
    std::lock_guard lock(mutex_);
    if (open_ >= maxWatches_)
        return false;
    ++open_;
    call->registered = true;
    if (known)
        watches_.insert(call);
    call->tell(known ? status_ : kServiceUnknown);
    return true;
}

void HealthService::forget(Call* call) {
    std::lock_guard lock(mutex_);
    if (call->registered)
        --open_;
    watches_.erase(call);
}

int HealthService::status() {
    std::lock_guard lock(mutex_);
    return status_;
}

void HealthService::set(int status, bool last) {
    std::lock_guard lock(mutex_);
    if (shutDown_)
        return;
    status_ = status;
    shutDown_ = last;
    for (Call* call : watches_)
        call->tell(status);
}

}  // namespace kest::remote
