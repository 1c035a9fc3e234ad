#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/BusinessRules.h"
#include "service/Result.h"

namespace grpc {
class Channel;
}

namespace kest {

namespace rpc {
class Request;
class Reply;
}  // namespace rpc

// The service object over the network: each operation is one call to a
// `kestlogon serve` on `server`. Every call has a deadline (30 s; GetTable and
// UpdateRS 120 s; $KESTLOGON_CALL_TIMEOUT seconds overrides both), so a lost
// server is an error (err::kUnreachable or err::kTimeout naming the server),
// never a hang. Sessions come from the TicketCache under the server name as
// given. Thread-safe as far as gRPC channels are.
class RemoteBusinessRules : public IBusinessRules {
public:
    // A channel to "host:port" (gRPC's form): TLS with the PEM roots named by
    // $KESTLOGON_TLS_CA when set, else unencrypted (loopback servers only
    // listen that way).
    static std::shared_ptr<grpc::Channel> makeChannel(const std::string& target);
    // Whether makeChannel makes TLS channels, for error descriptions.
    static bool tlsConfigured();

    RemoteBusinessRules(std::string server, std::shared_ptr<grpc::Channel> channel);
    ~RemoteBusinessRules() override;

    Result<RecordsetPtr> GetTable(std::string& dbUsed, const std::string& table) override;
    Result<RecordsetPtr> GetTableInParts(std::string& dbUsed, const std::string& table,
                                         std::size_t partRows, const TablePart& part,
                                         ReadCancel* cancel) override;
    Result<int32_t> UpdateRS(std::string& dbUsed, RecordsetPtr& rs, std::string& table) override;
    Result<int32_t> GetUniqueID(std::string& dbUsed, const std::string& keyField) override;
    Result<int32_t> ValidateID(std::string& dbUsed, const std::string& keyField,
                               const std::string& table) override;
    Status Version(bool flag) override;
    Result<int32_t> ValidLogon(std::string& dbName, std::string& userName, std::string& password,
                               RecordsetPtr& userRecord) override;
    Result<int32_t> ChangePassword(std::string& dbName, RecordsetPtr& userRecord,
                                   std::string& oldPassword, std::string& newPassword) override;
    Result<double> PasswordCode(std::string& newPassword, double& moment) override;

    const std::string& server() const { return server_; }

private:
    // A reply, with its recordset left in the received bytes.
    struct Answer;
    // One request and its reply; an error reply or a failed transport is an
    // Error. Replies that say more follows (the parts of a table) go to
    // `part` as they arrive; an error from it ends the call, as `cancel` does.
    Result<Answer> call(const rpc::Request& request, std::chrono::milliseconds deadline,
                        const std::function<std::optional<Error>(const Answer&)>& part = {},
                        ReadCancel* cancel = nullptr);
    // GetTable in parts: the recordset bytes of each part, then of the
    // last reply (empty when it has none), go to `decode`, which may throw
    // WireError.
    Status readTable(std::string& dbUsed, const std::string& table,
                     const std::function<void(std::string_view, bool last)>& decode,
                     ReadCancel* cancel);
    // ValidLogon and ChangePassword: the user's record handed back, and the
    // session kept for the calls that follow.
    Result<int32_t> logonCall(const rpc::Request& request, const std::string& dbName,
                              RecordsetPtr& userRecord);
    std::string ticketFor(const std::string& dsn) const;

    std::string server_;
    std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace kest
