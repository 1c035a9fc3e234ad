#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <cstddef>
#include <mutex>
#include <set>

namespace kest::remote {

// The standard gRPC health-checking service (grpc.health.v1.Health, Check
// and Watch), read and written on the wire: its two messages are a string
// and a number. gRPC's own keeps every Watch a stranger opens, some 17 KiB
// each, without limit; this one keeps at most `maxWatches` open and refuses
// more with RESOURCE_EXHAUSTED. The names "" and "kest.rpc.Kestlogon" are
// known: Check answers NOT_FOUND for any other, Watch SERVICE_UNKNOWN. Every
// other method the server has no service for is UNIMPLEMENTED, as without
// it. Thread-safe.
class HealthService final : public grpc::CallbackGenericService {
public:
    static constexpr int kServing = 1, kNotServing = 2, kServiceUnknown = 3;
    explicit HealthService(std::size_t maxWatches) : maxWatches_(maxWatches) {}

    // Told to every Watch; ignored once shut down.
    void setServing(bool serving);
    // NOT_SERVING for good, told to every Watch.
    void shutdown();

    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override;

private:
    class Call;
    // Registers a Watch and tells it the status; false at the limit.
    bool watch(Call* call, bool known);
    void forget(Call* call);
    int status();
    void set(int status, bool last);

    std::mutex mutex_;
    int status_ = kNotServing;  // GUARDED_BY(mutex_)
    bool shutDown_ = false;     // GUARDED_BY(mutex_)
    std::set<Call*> watches_;   // GUARDED_BY(mutex_): of the known names
    std::size_t open_ = 0;      // GUARDED_BY(mutex_): every Watch, known or not
    const std::size_t maxWatches_;
};

}  // namespace kest::remote
