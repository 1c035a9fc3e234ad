/*
 * Passes each call to a ServiceCore that is shared per data folder, adding the ticket cached for
 * this object's server key and the named data source. ValidLogon and ChangePassword put any ticket
 * they get back into TicketCache, so later calls for that data source carry it. PasswordCode
 * instead takes the latest ticket of the server key. Objects built on one core share its state.
 */
#include "service/LocalBusinessRules.h"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "service/Errors.h"
#include "service/TicketCache.h"

namespace kest {

LocalBusinessRules::LocalBusinessRules(std::shared_ptr<ServiceCore> core)
    : core_(std::move(core)), serverKey_("local:" + core_->dataDir().string()) {}

std::shared_ptr<ServiceCore> LocalBusinessRules::coreFor(const std::filesystem::path& dataDir) {
    // One core per folder, so that every object of this process shares its
    // data sources' locks; it goes when the last object using it goes.
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<ServiceCore>> cores;
    std::error_code ec;
    // weakly_canonical resolves links and dot segments, so "data/../data" and "data" get one core;
    // when it fails, the absolute, lexically normalized path is used instead.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(dataDir, ec);
    if (ec)
        canonical = std::filesystem::absolute(dataDir, ec).lexically_normal();
    std::lock_guard lock(mutex);
    // A new folder gets an empty slot; a slot whose core has gone yields null on lock and is
    // filled again.
    std::weak_ptr<ServiceCore>& slot = cores[canonical.string()];
    if (auto core = slot.lock())
        return core;
    auto core = std::make_shared<ServiceCore>(canonical);
    slot = core;
    return core;
}

std::string LocalBusinessRules::ticketFor(const std::string& dsn) const {
    // With no cached ticket, an empty string is passed on as the ticket.
    return TicketCache::instance().get(serverKey_, dsn).value_or(std::string());
}

Result<RecordsetPtr> LocalBusinessRules::GetTable(std::string& dbUsed, const std::string& table) {
    return core_->getTable(ticketFor(dbUsed), dbUsed, table);
}

Result<RecordsetPtr> LocalBusinessRules::GetTableInParts(std::string& dbUsed,
                                                         const std::string& table,
                                                         std::size_t partRows,
                                                         const TablePart& part,
                                                         ReadCancel* cancel) {
    return core_->getTable(ticketFor(dbUsed), dbUsed, table, partRows, part, cancel);
}

Result<int32_t> LocalBusinessRules::UpdateRS(std::string& dbUsed, RecordsetPtr& rs,
                                             std::string& table) {
    // A null recordset is refused here, before the core is called.
    if (!rs)
        return Error{err::kBadArgument, describeError(err::kBadArgument) + ": no recordset"};
    return core_->updateRS(ticketFor(dbUsed), dbUsed, *rs, table);
}

Result<int32_t> LocalBusinessRules::GetUniqueID(std::string& dbUsed, const std::string& keyField) {
    return core_->getUniqueID(ticketFor(dbUsed), dbUsed, keyField);
}

Result<int32_t> LocalBusinessRules::ValidateID(std::string& dbUsed, const std::string& keyField,
                                               const std::string& table) {
    return core_->validateID(ticketFor(dbUsed), dbUsed, keyField, table);
}

// The argument is ignored; this always succeeds.
Status LocalBusinessRules::Version(bool) {
    return okStatus();
}

Result<int32_t> LocalBusinessRules::ValidLogon(std::string& dbName, std::string& userName,
                                               std::string& password, RecordsetPtr& userRecord) {
    // No ticket is passed to a logon; the one it returns is cached for dbName.
    auto reply = core_->validLogon(dbName, userName, password);
    if (!reply.ok())
        return reply.error();
    LogonReply& r = reply.value();
    // An empty ticket leaves the cached one in place; the caller's record is replaced only when
    // the reply carries one.
    if (!r.ticket.empty())
        TicketCache::instance().put(serverKey_, dbName, r.ticket);
    if (r.record)
        userRecord = std::move(r.record);
    return r.result;
}

Result<int32_t> LocalBusinessRules::ChangePassword(std::string& dbName, RecordsetPtr& userRecord,
                                                   std::string& oldPassword,
                                                   std::string& newPassword) {
    if (!userRecord)
        return Error{err::kBadArgument, describeError(err::kBadArgument) + ": no user record"};
    auto reply =
        core_->changePassword(ticketFor(dbName), dbName, *userRecord, oldPassword, newPassword);
    if (!reply.ok())
        return reply.error();
    ChangeReply& r = reply.value();
    // As in ValidLogon, only a nonempty ticket is cached.
    if (!r.ticket.empty())
        TicketCache::instance().put(serverKey_, dbName, r.ticket);
    if (r.record)
        userRecord = std::move(r.record);
    return r.result;
}

Result<double> LocalBusinessRules::PasswordCode(std::string& newPassword, double& moment) {
    // The latest ticket of this server key, whatever its data source; empty when none is cached.
    std::string ticket = TicketCache::instance().latest(serverKey_).value_or(std::string());
    return core_->passwordCode(ticket, newPassword, moment);
}

}  // namespace kest
