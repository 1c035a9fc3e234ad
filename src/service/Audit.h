#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Batch.h"
#include "Connection.h"
#include "EventLog.h"
#include "Result.h"

namespace kest {

// A value as an event shows it: text quoted and cut at kAuditValueLimit
// characters (marked as cut), dates as "yyyy-mm-dd hh:nn:ss", blank as
// "blank". Never used for a field that holds a password code.
constexpr std::size_t kAuditValueLimit = 200;
std::string auditValue(const Value& v);

// Whether the field holds a password code: its value never enters the log.
bool isSecretField(std::string_view field);

// The audit trail of one batch: per record added, changed or deleted, one
// event naming the administrator, the table, the record's key and name, and
// per field what it was and became. Deleted events are summed up in one
// event. Written with the batch, in its transaction, so that a batch that
// fails leaves no trace of what it did not do.
class BatchAudit {
public:
    BatchAudit(const BatchPlan& plan, std::string admin) : plan_(plan), admin_(std::move(admin)) {}

    // The events the batch can write at most: what a caller prepares keys for.
    static int64_t eventsAtMost(const BatchPlan& plan);

    // Reads what identifies the records the batch will delete, while they
    // are still there. REQUIRES: inside the batch's transaction, after its
    // locks and before its first write.
    Status readDeleted(Connection& db);
    void added(const PendingRecord& p);
    // `wrote`: whether applyUpdate changed the stored record.
    void changed(const PendingRecord& p, bool wrote);
    void deleted(const PendingRecord& p);
    // Writes the events gathered, in a few statements.
    Status write(Connection& db);

private:
    std::string label(const PendingRecord& p, const std::vector<Value>& cells) const;
    std::string identity(const Value& key) const;

    const BatchPlan& plan_;
    std::string admin_;
    std::vector<EventEntry> events_;
    // What identifies each record to be deleted, by key, read from storage.
    std::map<int64_t, std::string> deletedIdentity_;
    // Deleted events: how many, and the dates they covered.
    int64_t eventsDeleted_ = 0;
    std::optional<double> firstDate_, lastDate_;
};

}  // namespace kest
