/*
 * Implements the network form of the business-rules service. Each operation fills one
 * rpc::Request, most with the session ticket cached for its data source, and passes it to call.
 * call writes the request as frames on one bidirectional stream, reads framed replies back, and
 * turns transport failures into errors that name the server. Table reads ask for parts: readTable
 * hands each part's recordset bytes to a decoder, and GetTable or GetTableInParts build recordsets
 * from them. logonCall stores any ticket the service returns in TicketCache, and later calls read
 * it back through ticketFor.
 */
#include "remote/RemoteBusinessRules.h"

#include <grpcpp/grpcpp.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "kestlogon.grpc.pb.h"
#include "recordset/Wire.h"
#include "remote/Framing.h"
#include "service/Errors.h"
#include "service/TicketCache.h"

namespace kest {

namespace {

using std::chrono::milliseconds;

// The short deadline is used by GetUniqueID, Version, PasswordCode and both logon calls. The long
// one is used by table reads, UpdateRS and ValidateID.
constexpr milliseconds kCallDeadline{30'000};
constexpr milliseconds kTableDeadline{120'000};

// KESTLOGON_CALL_TIMEOUT is read in seconds and replaces either default. For example, "2.5" gives
// 2500 ms. strtod reads a leading number, so "3x" gives 3000 ms. Text with no number, or a value
// that is zero, negative, infinite or at least 1e6, keeps the fallback.
milliseconds deadlineFor(milliseconds fallback) {
    if (const char* text = std::getenv("KESTLOGON_CALL_TIMEOUT")) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && std::isfinite(seconds) && seconds > 0 && seconds < 1e6)
            return milliseconds(static_cast<long long>(seconds * 1000.0));
    }
    return fallback;
}

// Formats a deadline for error text: 120000 ms prints "120 s" and 2500 ms prints "2.5 s".
std::string secondsText(milliseconds d) {
    std::ostringstream out;
    out << static_cast<double>(d.count()) / 1000.0 << " s";
    return out.str();
}

Error decodeFailure(const std::string& server, const std::string& what) {
    return Error{err::kBadMessage, "Bad message: the reply of the service on " + server +
                                       " could not be decoded (" + what + ")"};
}

}  // namespace

// Reads the same variable makeChannel uses, so an error's "over TLS" matches the kind of channel.
// A set but empty variable counts as unset.
bool RemoteBusinessRules::tlsConfigured() {
    const char* ca = std::getenv("KESTLOGON_TLS_CA");
    return ca != nullptr && *ca != '\0';
}

std::shared_ptr<grpc::Channel> RemoteBusinessRules::makeChannel(const std::string& target) {
    grpc::ChannelArguments args;
    // Both directions are raised to kMaxGrpcMessage, so large recordsets can pass in either
    // direction.
    args.SetMaxReceiveMessageSize(remote::kMaxGrpcMessage);
    args.SetMaxSendMessageSize(remote::kMaxGrpcMessage);
    // An instance started again is found within a second, not after the
    // minutes of back-off a channel may have reached meanwhile.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (tlsConfigured()) {
        grpc::SslCredentialsOptions ssl;
        // The CA file is read again each time a channel is made.
        std::ifstream in(std::getenv("KESTLOGON_TLS_CA"), std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        // An unreadable file leaves no roots: the handshake then fails and the
        // caller hears about TLS, instead of silently falling back to the
        // system's roots.
        ssl.pem_root_certs = pem.str().empty() ? std::string("-") : pem.str();
        credentials = grpc::SslCredentials(ssl);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    remote::skipMutexCycleChecks();
    return grpc::CreateCustomChannel(target, credentials, args);
}

// A table of a million records is decoded from where it arrived, not from a
// copy made by parsing the reply.
struct RemoteBusinessRules::Answer {
    rpc::Reply reply;  // every field but the recordset
    // Holds the whole serialized reply as received. span's offset and size index into it.
    std::string bytes;
    std::optional<remote::FieldSpan> span;  // where the recordset lies in bytes
    bool hasRecordset() const { return span.has_value(); }
    // Returns an empty view when the reply had no recordset field. The view stays valid only as
    // long as this Answer's bytes do.
    std::string_view recordset() const {
        return span ? std::string_view(bytes).substr(span->offset, span->size) : std::string_view();
    }
};

// server_ appears in every error message and is the key for this server's tickets in TicketCache.
RemoteBusinessRules::RemoteBusinessRules(std::string server, std::shared_ptr<grpc::Channel> channel)
    : server_(std::move(server)), channel_(std::move(channel)) {}

RemoteBusinessRules::~RemoteBusinessRules() = default;

// Returns an empty string when the cache holds no session for this server and data source; the
// request then carries an empty ticket.
std::string RemoteBusinessRules::ticketFor(const std::string& dsn) const {
    return TicketCache::instance().get(server_, dsn).value_or(std::string());
}

// The request is serialized once and written in frames of kRequestFrameBytes. Replies are then
// read until one arrives whose more() is false. From each reply the recordset field is cut out as
// a span and the other fields are parsed. Replies marked more go to part, and the last one is
// returned, unless the service set an error number.
Result<RemoteBusinessRules::Answer> RemoteBusinessRules::call(
    const rpc::Request& request, milliseconds deadline,
    const std::function<std::optional<Error>(const Answer&)>& part, ReadCancel* cancel) {
    std::string bytes;
    if (!request.SerializeToString(&bytes))
        return Error{err::kBadArgument, "The request is too large to be sent"};

    // A channel that lost its server waits out a back-off before it tries
    // again; a call made now, by someone who may have restarted it, tries at once.
    if (channel_->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE)
        grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
    // The deadline is measured from now on the system clock and covers the whole exchange,
    // including every part of a table.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    // The call's opening goes out with the first frame, and the last frame
    // ends the writes: fewer packets and wake-ups for the common small call.
    context.set_initial_metadata_corked(true);
    // Clears cancel's hook on every return path. The hook captures context, which dies when this
    // function returns.
    struct Lent {
        ReadCancel* cancel;
        ~Lent() {
            if (cancel)
                cancel->whileCalling({});
        }
    } lent{cancel};
    // Lets another thread break off the call through cancel while it runs.
    if (cancel)
        cancel->whileCalling([&context] { context.TryCancel(); });
    auto stub = rpc::Kestlogon::NewStub(channel_);
    auto stream = stub->Call(&context);
    // Every reply of the call together stays under one reply's limit.
    std::size_t received = 0;
    // Cancels the stream and drains Finish before returning the error already chosen. The status
    // Finish returns is ignored.
    auto stop = [&](Error e) -> Error {
        context.TryCancel();
        stream->Finish().ok();
        return e;
    };
    Answer out;
    bool complete = false;
    // If writing fails, no reply is read and Finish below reports why.
    if (remote::writeFrames<true>(*stream, bytes, {}, remote::kRequestFrameBytes)) {
        // Frees the request's bytes before a possibly long read of a table.
        bytes.clear();
        bytes.shrink_to_fit();
        while (!complete) {
            std::string answer;
            const auto outcome =
                remote::readFrames(*stream, answer, remote::kMaxReplyBytes - received);
            if (outcome == remote::ReadOutcome::TooLarge)
                return stop(decodeFailure(server_, "the reply is too large"));
            // The stream ended without a last reply, so complete stays false. The status from
            // Finish, or the "incomplete" error, decides the result.
            if (outcome == remote::ReadOutcome::Truncated)
                break;
            received += answer.size();
            Answer next;
            std::string rest;
            if (!remote::splitBytesField(answer, rpc::Reply::kRecordsetFieldNumber, rest,
                                         next.span) ||
                !next.reply.ParseFromString(rest))
                return stop(decodeFailure(server_, "malformed or incomplete"));
            // Moving the string keeps its contents, so the span taken from answer still indexes
            // into next.bytes.
            next.bytes = std::move(answer);
            if (!next.reply.more()) {
                out = std::move(next);
                complete = true;
            } else if (!part) {
                return stop(decodeFailure(server_, "a reply in parts that was not asked for"));
            } else if (auto failed = part(next)) {
                return stop(*failed);
            }
        }
    }
    const grpc::Status status = stream->Finish();
    // Cancellation is checked before the status, so a call broken off on purpose reports
    // kCancelled rather than a transport error.
    if (cancel && cancel->cancelled())
        return fail(err::kCancelled, "the call to the service on " + server_ + " was broken off");
    if (!status.ok()) {
        const std::string detail =
            status.error_message().empty() ? std::string() : ": " + status.error_message();
        switch (status.error_code()) {
            case grpc::StatusCode::DEADLINE_EXCEEDED:
                return Error{err::kTimeout, "Timeout: the service on " + server_ +
                                                " did not answer within " + secondsText(deadline)};
            case grpc::StatusCode::UNAVAILABLE:
                return Error{err::kUnreachable, "Server unreachable: cannot reach the service on " +
                                                    server_ + (tlsConfigured() ? " over TLS" : "") +
                                                    detail};
            default:
                return Error{err::kUnreachable, "Server unreachable: the call to the service on " +
                                                    server_ + " failed" + detail};
        }
    }
    // A status of OK without a last reply still counts as a malformed answer.
    if (!complete)
        return decodeFailure(server_, "malformed or incomplete");
    // A nonzero error number in the last reply is passed on as that error.
    if (out.reply.error_number() != 0)
        return Error{out.reply.error_number(), out.reply.error_description()};
    return out;
}

// Each part reaches decode with last set to false, and the final reply with last set to true. A
// WireError thrown by decode becomes a decode failure. A cancel noticed after any decode ends the
// read with kCancelled.
Status RemoteBusinessRules::readTable(
    std::string& dbUsed, const std::string& table,
    const std::function<void(std::string_view, bool last)>& decode, ReadCancel* cancel) {
    rpc::Request request;
    request.set_ticket(ticketFor(dbUsed));
    auto* a = request.mutable_get_table();
    a->set_dsn(dbUsed);
    a->set_table(table);
    // Each part is decoded while the service reads and sends the next.
    a->set_in_parts(true);
    auto decoded = [&](const Answer& answer, bool last) -> std::optional<Error> {
        try {
            decode(answer.recordset(), last);
        } catch (const WireError& e) {
            return decodeFailure(server_, e.what());
        }
        if (cancel && cancel->cancelled())
            return fail(err::kCancelled, "the table " + table + " was read in part only");
        return std::nullopt;
    };
    // An error returned from the part callback ends the call through stop, and call returns that
    // error.
    auto reply = call(
        request, deadlineFor(kTableDeadline),
        [&](const Answer& answer) { return decoded(answer, false); }, cancel);
    if (!reply)
        return reply.error();
    // call does not hand the last reply to part, so it is decoded here after call returns.
    if (auto failed = decoded(reply.value(), true))
        return *failed;
    return okStatus();
}

Result<RecordsetPtr> RemoteBusinessRules::GetTable(std::string& dbUsed, const std::string& table) {
    RecordsetPtr rs;
    // Every part is appended to the one recordset; a last reply without
    // records adds none to the parts before it.
    auto read = readTable(
        dbUsed, table,
        [&](std::string_view bytes, bool last) {
            // Every part is decoded, and so is a last reply that has records. A last reply with no
            // records is decoded only if no recordset exists yet, which is the case for a table
            // sent with no parts before it.
            if (!last || !bytes.empty() || rs == nullptr)
                decodeRecordsetInto(bytes, rs);
        },
        nullptr);
    if (!read)
        return read.error();
    // Moves the cursor to the first record once all parts have been appended.
    rs->MoveFirst();
    return rs;
}

Result<RecordsetPtr> RemoteBusinessRules::GetTableInParts(std::string& dbUsed,
                                                          const std::string& table,
                                                          std::size_t /*partRows*/,
                                                          const TablePart& part,
                                                          ReadCancel* cancel) {
    RecordsetPtr rest;
    // The fields of the latest part are kept, so an empty last reply after parts becomes an empty
    // recordset with the same fields.
    std::vector<FieldDef> fields;
    bool anyPart = false;
    auto read = readTable(
        dbUsed, table,
        [&](std::string_view bytes, bool last) {
            // Example: two parts, then an empty last reply. Both parts go to part, and rest is an
            // empty recordset with the parts' fields.
            if (last && bytes.empty() && anyPart) {
                rest = std::make_shared<Recordset>(fields);
                return;
            }
            RecordsetPtr rs;
            decodeRecordsetInto(bytes, rs);
            rs->MoveFirst();
            // The last reply's records are returned rather than handed to part. The same holds for
            // an empty reply when no part came before it.
            if (last) {
                rest = std::move(rs);
            } else {
                fields = rs->fieldDefs();
                anyPart = true;
                part(std::move(rs));
            }
        },
        cancel);
    if (!read)
        return read.error();
    return rest;
}

// Only pending changes are sent. The settled records in the reply, for instance with the keys the
// service assigned, are merged back into rs, and the service's result number is returned.
Result<int32_t> RemoteBusinessRules::UpdateRS(std::string& dbUsed, RecordsetPtr& rs,
                                              std::string& table) {
    // A null recordset is rejected before anything is sent.
    if (!rs)
        return Error{err::kBadArgument, "UpdateRS needs a recordset"};
    rpc::Request request;
    request.set_ticket(ticketFor(dbUsed));
    auto* a = request.mutable_update_rs();
    a->set_dsn(dbUsed);
    a->set_table(table);
    a->set_recordset(encodeRecordset(*rs, EncodeScope::Pending));
    auto reply = call(request, deadlineFor(kTableDeadline));
    if (!reply)
        return reply.error();
    try {
        // std::exception is caught, so a failure in either decoding or merging gives the "fetch
        // the table again" error.
        RecordsetPtr settled = decodeRecordset(reply.value().recordset());
        rs->mergeSettled(*settled);
    } catch (const std::exception& e) {
        // The batch is stored but its keys could not be taken over: the caller
        // must fetch the table again rather than trust the recordset.
        return Error{err::kBadMessage, "Bad message: the batch was written on " + server_ +
                                           " but its settled records could not be read back (" +
                                           e.what() + "); fetch the table again"};
    }
    return reply.value().reply.result();
}

Result<int32_t> RemoteBusinessRules::GetUniqueID(std::string& dbUsed, const std::string& keyField) {
    rpc::Request request;
    request.set_ticket(ticketFor(dbUsed));
    auto* a = request.mutable_get_unique_id();
    a->set_dsn(dbUsed);
    a->set_key_field(keyField);
    auto reply = call(request, deadlineFor(kCallDeadline));
    if (!reply)
        return reply.error();
    return reply.value().reply.result();
}

Result<int32_t> RemoteBusinessRules::ValidateID(std::string& dbUsed, const std::string& keyField,
                                                const std::string& table) {
    rpc::Request request;
    request.set_ticket(ticketFor(dbUsed));
    auto* a = request.mutable_validate_id();
    a->set_dsn(dbUsed);
    a->set_key_field(keyField);
    a->set_table(table);
    auto reply = call(request, deadlineFor(kTableDeadline));
    if (!reply)
        return reply.error();
    return reply.value().reply.result();
}

// No ticket is sent. Only success or failure is reported, and the reply's fields are ignored.
Status RemoteBusinessRules::Version(bool flag) {
    rpc::Request request;
    request.mutable_version()->set_flag(flag);
    auto reply = call(request, deadlineFor(kCallDeadline));
    if (!reply)
        return reply.error();
    return okStatus();
}

// userRecord is replaced only when the reply carries a recordset. The ticket is stored under this
// server and dbName only when it is non-empty, so a reply without one leaves the cached session
// unchanged.
Result<int32_t> RemoteBusinessRules::logonCall(const rpc::Request& request,
                                               const std::string& dbName,
                                               RecordsetPtr& userRecord) {
    auto reply = call(request, deadlineFor(kCallDeadline));
    if (!reply)
        return reply.error();
    try {
        if (reply.value().hasRecordset())
            userRecord = decodeRecordset(reply.value().recordset());
    } catch (const WireError& e) {
        return decodeFailure(server_, e.what());
    }
    if (!reply.value().reply.ticket().empty())
        TicketCache::instance().put(server_, dbName, reply.value().reply.ticket());
    return reply.value().reply.result();
}

Result<int32_t> RemoteBusinessRules::ValidLogon(std::string& dbName, std::string& userName,
                                                std::string& password, RecordsetPtr& userRecord) {
    // No ticket is sent, because this call is the one that obtains it.
    rpc::Request request;
    auto* a = request.mutable_valid_logon();
    a->set_dsn(dbName);
    a->set_user_name(userName);
    a->set_password(password);
    return logonCall(request, dbName, userRecord);
}

Result<int32_t> RemoteBusinessRules::ChangePassword(std::string& dbName, RecordsetPtr& userRecord,
                                                    std::string& oldPassword,
                                                    std::string& newPassword) {
    if (!userRecord)
        return Error{err::kBadArgument, "ChangePassword needs the user's record"};
    rpc::Request request;
    request.set_ticket(ticketFor(dbName));
    auto* a = request.mutable_change_password();
    a->set_dsn(dbName);
    // The whole record is sent, unlike UpdateRS, which sends only pending changes.
    a->set_user_record(encodeRecordset(*userRecord, EncodeScope::All));
    a->set_old_password(oldPassword);
    a->set_new_password(newPassword);
    return logonCall(request, dbName, userRecord);
}

// This call names no data source, so it sends the ticket most recently cached for this server, or
// an empty one. The service's code is returned.
Result<double> RemoteBusinessRules::PasswordCode(std::string& newPassword, double& moment) {
    rpc::Request request;
    request.set_ticket(TicketCache::instance().latest(server_).value_or(std::string()));
    auto* a = request.mutable_password_code();
    a->set_password(newPassword);
    a->set_moment(moment);
    auto reply = call(request, deadlineFor(kCallDeadline));
    if (!reply)
        return reply.error();
    return reply.value().reply.code();
}

}  // namespace kest
