#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kestlogon.pb.h"
#include "recordset/Wire.h"
#include "remote/Framing.h"
#include "service/Errors.h"
#include "service/ServiceCore.h"

// What the server does with a request once it has it whole: the operations
// of the service called with the request's arguments, the answer written
// into replies. Transport and limits are the server's (RemoteServer.cpp).

namespace kest::remote {

inline void setError(rpc::Reply& reply, const Error& e) {
    reply.set_error_number(e.number);
    reply.set_error_description(e.description);
}

// The ticket a request carries, when the bytes received so far begin with
// it, as every client of ours writes them; anything else is no ticket.
inline std::string leadingTicket(std::string_view bytes) {
    auto ticket = leadingBytesField(bytes, rpc::Request::kTicketFieldNumber);
    return ticket ? std::string(*ticket) : std::string();
}

// Turns a complete request into the serialized reply; runs on a worker.
class Dispatcher {
public:
    Dispatcher(std::shared_ptr<ServiceCore> core, std::size_t partRows)
        : core_(std::move(core)), partRows_(partRows) {}

    // `part` sends a Reply ahead of `reply` (a part of a table); it may be
    // called any number of times before the answer returns, and answers
    // false once the caller takes no more. `source` is the caller's
    // address, for the logon throttle.
    void answer(const std::string& bytes, rpc::Reply& reply,
                const std::function<bool(rpc::Reply&)>& part, const std::string& source) {
        rpc::Request request;
        if (!request.ParseFromString(bytes)) {
            setError(reply, {err::kBadMessage, "Bad message: the request could not be decoded"});
            return;
        }
        try {
            dispatch(request, reply, part, source);
        } catch (const WireError& e) {
            reply.Clear();
            setError(reply, undecodable(e));
        } catch (const std::exception& e) {
            reply.Clear();
            setError(reply, {err::kInternal, std::string("Internal error: ") + e.what()});
        }
    }

    bool administrator(const std::string& ticket) {
        return core_->checkAdministrator(ticket, {}).ok();
    }

private:
    static Error undecodable(const WireError& e) {
        return {err::kBadMessage,
                std::string("Bad message: a recordset could not be decoded: ") + e.what()};
    }

    template <class T>
    static bool failed(const Result<T>& r, rpc::Reply& reply) {
        if (r.ok())
            return false;
        setError(reply, r.error());
        return true;
    }

    // A logon's or a password change's answer: its result, the session it
    // opened and the user's record.
    template <class T>
    static void sessionReply(const Result<T>& r, rpc::Reply& reply) {
        if (failed(r, reply))
            return;
        reply.set_result(r.value().result);
        reply.set_ticket(r.value().ticket);
        if (r.value().record)
            reply.set_recordset(encodeRecordset(*r.value().record, EncodeScope::All));
    }

    void dispatch(const rpc::Request& request, rpc::Reply& reply,
                  const std::function<bool(rpc::Reply&)>& part, const std::string& source) {
        const std::string& ticket = request.ticket();
        switch (request.op_case()) {
            case rpc::Request::kGetTable: {
                const auto& a = request.get_table();
                // Straight from the stored rows to the wire; in parts when
                // the caller takes them, each sent while the next is read.
                std::function<bool(std::string)> sendPart;
                if (a.in_parts() && partRows_ > 0)
                    sendPart = [&](std::string rows) {
                        rpc::Reply ahead;
                        ahead.set_more(true);
                        ahead.set_recordset(std::move(rows));
                        return part(ahead);
                    };
                auto r = core_->getTableWire(ticket, a.dsn(), a.table(), partRows_, sendPart);
                if (!failed(r, reply))
                    reply.set_recordset(std::move(r.value()));
                return;
            }
            case rpc::Request::kUpdateRs: {
                const auto& a = request.update_rs();
                // Nothing of the recordset is decoded for a caller without a
                // session, and what is decoded stays within a multiple of
                // what was sent.
                RecordsetPtr rs;
                auto r = core_->updateRS(ticket, a.dsn(), a.table(), [&]() -> Result<Recordset*> {
                    DecodeLimits limits;
                    limits.maxMemory = kDecodeSlack + kDecodeFactor * a.recordset().size();
                    try {
                        rs = decodeRecordset(a.recordset(), limits);
                    } catch (const WireError& e) {
                        return undecodable(e);
                    }
                    return rs.get();
                });
                if (failed(r, reply))
                    return;
                reply.set_result(r.value());
                reply.set_recordset(encodeRecordset(*rs, EncodeScope::All));
                return;
            }
            case rpc::Request::kGetUniqueId: {
                const auto& a = request.get_unique_id();
                auto r = core_->getUniqueID(ticket, a.dsn(), a.key_field());
                if (!failed(r, reply))
                    reply.set_result(r.value());
                return;
            }
            case rpc::Request::kValidateId: {
                const auto& a = request.validate_id();
                auto r = core_->validateID(ticket, a.dsn(), a.key_field(), a.table());
                if (!failed(r, reply))
                    reply.set_result(r.value());
                return;
            }
            case rpc::Request::kVersion:
                return;
            case rpc::Request::kValidLogon: {
                const auto& a = request.valid_logon();
                sessionReply(core_->validLogon(a.dsn(), a.user_name(), a.password(), source),
                             reply);
                return;
            }
            case rpc::Request::kChangePassword: {
                const auto& a = request.change_password();
                // One user's record and nothing more, whoever sends it.
                DecodeLimits limits;
                limits.maxRecords = 1;
                limits.maxFields = kMaxUserRecordFields;
                RecordsetPtr record = decodeRecordset(a.user_record(), limits);
                sessionReply(core_->changePassword(ticket, a.dsn(), *record, a.old_password(),
                                                   a.new_password(), source),
                             reply);
                return;
            }
            case rpc::Request::kPasswordCode: {
                const auto& a = request.password_code();
                auto r = core_->passwordCode(ticket, a.password(), a.moment());
                if (!failed(r, reply))
                    reply.set_code(r.value());
                return;
            }
            case rpc::Request::OP_NOT_SET:
                break;
        }
        setError(reply, {err::kBadMessage, "Bad message: the request names no operation"});
    }

    // A decoded batch may take this much, plus this many times its wire size.
    static constexpr std::size_t kDecodeSlack = std::size_t{64} << 20;
    static constexpr std::size_t kDecodeFactor = 16;
    // The Users table's fields: no user's record has more.
    static constexpr std::size_t kMaxUserRecordFields = 64;

    std::shared_ptr<ServiceCore> core_;
    const std::size_t partRows_;
};

}  // namespace kest::remote
