/*
 * Builds the audit events for one batch of record changes. readDeleted runs first: it reads, while
 * the records still exist, what identifies each record about to be deleted; for the Events table
 * it reads only the date range instead. The added, changed and deleted calls each append one event
 * per record. Events-table deletions are only counted. write then adds a single summary event for
 * those deletions and stores everything through addEvents. On the Users table, a change that gives
 * a user more rights is tagged "Rights widened" instead of the ordinary kind.
 */
#include "service/Audit.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "service/NameText.h"
#include "service/Sql.h"

namespace kest {

namespace {

// Who and when a record was last written: the event says both already.
bool bookkeeping(std::string_view field) {
    // Matched without regard to case.
    for (std::string_view f : {"CreatedBy", "CreatedDate", "UpdatedBy", "UpdatedDate"})
        if (equalNoCase(f, field))
            return true;
    return false;
}

// The fields that tell a record apart besides its key, in the order shown.
constexpr std::array<std::string_view, 8> kIdentifying{
    "Name", "Firstname", "Lastname", "Category", "Item", "Type", "UserID", "ProjectID"};

bool identifying(std::string_view field) {
    // Matched exactly and with case, unlike bookkeeping.
    return std::find(kIdentifying.begin(), kIdentifying.end(), field) != kIdentifying.end();
}

// The field whose value names a record in an event.
bool naming(std::string_view field) {
    return field == "Name" || field == "Item" || field == "Type";
}

// A stored password code of 0 (or none) is a blank password.
bool blankPassword(const Value& v) {
    return v.isBlank() || v.toDouble() == 0;
}

double number(const Value& v) {
    return v.isBlank() ? 0 : v.toDouble();
}

// An expiry date of 0 (or none) means never.
double expiry(const Value& v) {
    const double d = number(v);
    // Treating "never" as infinitely late makes clearing an expiry count as a later expiry: before
    // 45000, after 0 gives HUGE_VAL > 45000, which widens.
    return d == 0 ? HUGE_VAL : d;
}

// Whether a change of a user's field gives that user more than before.
bool widens(std::string_view field, const Value& before, const Value& after) {
    if (field == "Security")
        return number(after) > number(before);
    // Widens only when Active becomes true from false or blank.
    if (field == "Active")
        return !after.isBlank() && after.asBool() && (before.isBlank() || !before.asBool());
    // Any change to the password counts, because changed() only reaches this for fields whose
    // value differs.
    if (field == "Password")
        return true;
    // Lowering the fail count, for example from 3 to 0, is treated as widening.
    if (field == "LogonFailCount")
        return number(after) < number(before);
    if (field == "ExpiryDate")
        return expiry(after) > expiry(before);
    return false;
}

// Up to this many keys per statement that reads deleted records.
constexpr std::size_t kKeysPerRead = 500;

}  // namespace

std::string auditValue(const Value& v) {
    switch (v.type()) {
        case ValueType::Empty:
        case ValueType::Null:
            return "blank";
        case ValueType::Boolean:
            return v.asBool() ? "True" : "False";
        case ValueType::Date:
            // Day 0 is no date: an expiry date of 0 means never.
            return v.asDate().days == 0 ? "none" : formatSortableDate(v.asDate());
        case ValueType::Text:
            break;
        default:
            return v.toText();
    }
    std::string quoted = "'";
    std::size_t chars = 0;
    const std::string text = v.toText();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only lead bytes are counted, so chars counts characters, not bytes. When the character
        // after the first kAuditValueLimit is reached, the text is cut, keeping exactly 200
        // characters. Escaping happens after counting, so a newline counts as one character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && chars++ == kAuditValueLimit)
            return quoted + "...' (cut, " + std::to_string(utf8Length(text)) + " characters)";
        if (c == '\n')
            quoted += "\\n";
        else if (c == '\r' || c == '\t')
            quoted += ' ';
        else
            quoted += c;
    }
    return quoted + "'";
}

bool isSecretField(std::string_view field) {
    return equalNoCase(field, "Password");
}

int64_t BatchAudit::eventsAtMost(const BatchPlan& plan) {
    // For other tables, each pending record yields one event. For Events, each kept record yields
    // one and all deletions share one summary: 10 pending with 7 deleted gives 3 + 1 = 4.
    if (plan.table->name != "Events")
        return static_cast<int64_t>(plan.pending.size());
    const auto kept = std::count_if(plan.pending.begin(), plan.pending.end(), [](const auto& p) {
        return p.status != RecordStatus::Deleted;
    });
    return kept + 1;
}

std::string BatchAudit::identity(const Value& key) const {
    return plan_.table->name + " " + plan_.table->key().name + " " + auditValue(key);
}

std::string BatchAudit::label(const PendingRecord& p, const std::vector<Value>& cells) const {
    // The suffix is the first non-blank naming field in target order; without one, the label is
    // just table, key field and key.
    std::string out = identity(cells[plan_.keyColumn]);
    for (std::size_t c = 0; c < plan_.target.size(); ++c)
        if (naming(plan_.target[c]->name) && !p.values[c].isBlank())
            return out + " " + auditValue(p.values[c]);
    return out;
}

Status BatchAudit::readDeleted(Connection& db) {
    const TableDef& t = *plan_.table;
    const bool events = t.name == "Events";
    std::vector<Value> keys;
    for (const PendingRecord& p : plan_.pending)
        if (p.status == RecordStatus::Deleted && !p.originals[plan_.keyColumn].isNull())
            keys.push_back(p.originals[plan_.keyColumn]);
    std::vector<const FieldDef*> shown;
    for (const FieldDef& f : t.fields)
        if (identifying(f.name) && &f != &t.key())
            shown.push_back(&f);
    // Keys are read in slices: 1200 keys give statements for keys 0–499, 500–999 and 1000–1199.
    for (std::size_t from = 0; from < keys.size(); from += kKeysPerRead) {
        Sql sql(db);
        if (events) {
            sql << "SELECT MIN(" << quoteIdent("Date") << "), MAX(" << quoteIdent("Date") << ")";
        } else {
            sql << "SELECT " << quoteIdent(t.key().name);
            for (const FieldDef* f : shown)
                sql << ", " << quoteIdent(f->name);
        }
        sql << " FROM " << quoteIdent(t.name) << " WHERE " << quoteIdent(t.key().name) << " IN (";
        for (std::size_t i = from; i < std::min(keys.size(), from + kKeysPerRead); ++i) {
            sql << (i == from ? "" : ", ");
            sql.value(keys[i]);
        }
        sql << ")";
        KEST_TRY(sql.query([&](const RowView& row) {
            if (events) {
                // MIN is null when none of the keys in this slice matched a row.
                if (row.isNull(0))
                    return;
                // value_or seeds the first slice's result; later slices fold in, so the range
                // spans every slice.
                firstDate_ = std::min(firstDate_.value_or(HUGE_VAL), row.getDouble(0));
                lastDate_ = std::max(lastDate_.value_or(-HUGE_VAL), row.getDouble(1));
                return;
            }
            // The entry is created even when every shown field is blank, so deleted() finds an
            // empty string and adds no suffix.
            std::string& text = deletedIdentity_[row.getInt(0)];
            for (std::size_t i = 0; i < shown.size(); ++i) {
                const Value v = readCell(row, static_cast<int>(i + 1), shown[i]->type);
                if (!v.isBlank())
                    text += (text.empty() ? "" : "; ") + shown[i]->name + ": " + auditValue(v);
            }
        }));
    }
    return okStatus();
}

void BatchAudit::added(const PendingRecord& p) {
    const bool users = plan_.table->name == "Users";
    bool widened = false;
    std::string fields;
    for (std::size_t c = 0; c < plan_.target.size(); ++c) {
        const std::string& name = plan_.target[c]->name;
        const Value& v = p.values[c];
        // Blank or empty fields are skipped, except the password, which is still logged as "blank
        // password".
        const bool nothing = v.isBlank() || (v.type() == ValueType::Text && v.toText().empty());
        if (c == plan_.keyColumn || bookkeeping(name) || (nothing && !isSecretField(name)))
            continue;
        std::string shown = auditValue(v);
        if (isSecretField(name))
            shown = blankPassword(v) ? "blank password" : "password set";
        fields += (fields.empty() ? "" : "; ") + name + ": " + shown;
        // A new account that can do everything is a widening all by itself.
        widened = widened || (users && name == "Security" && number(v) >= 8);
    }
    events_.push_back(
        {widened ? "Rights widened" : "Record added",
         widened ? kEventRightsWidened : kEventRecordAdded,
         label(p, p.values) + " added by " + admin_ + (fields.empty() ? "" : ": " + fields)});
}

void BatchAudit::changed(const PendingRecord& p, bool wrote) {
    if (!wrote)
        return;
    const bool users = plan_.table->name == "Users";
    bool widened = false;
    std::string fields, kept;
    for (std::size_t c = 0; c < plan_.target.size(); ++c) {
        const std::string& name = plan_.target[c]->name;
        const Value &before = p.originals[c], &after = p.values[c];
        if (after == before)
            continue;
        std::string shown = auditValue(before) + " → " + auditValue(after);
        if (isSecretField(name))
            shown = blankPassword(after) ? "password reset to blank" : "password changed";
        // Bookkeeping is shown only when nothing else changed.
        std::string& into = bookkeeping(name) ? kept : fields;
        into += (into.empty() ? "" : "; ") + name + ": " + shown;
        widened = widened || (users && widens(name, before, after));
    }
    // When only bookkeeping fields changed, those are shown instead, so the event is never empty.
    if (fields.empty())
        fields = kept;
    events_.push_back({widened ? "Rights widened" : "Record changed",
                       widened ? kEventRightsWidened : kEventRecordChanged,
                       label(p, p.originals) + " changed by " + admin_ + ": " + fields});
}

void BatchAudit::deleted(const PendingRecord& p) {
    const Value& key = p.originals[plan_.keyColumn];
    // Deleted events are counted only; write() reports them all in one event.
    if (plan_.table->name == "Events") {
        ++eventsDeleted_;
        return;
    }
    std::string text = identity(key) + " deleted by " + admin_;
    // A key that readDeleted did not find gets no suffix.
    if (auto it = deletedIdentity_.find(key.asInt());
        it != deletedIdentity_.end() && !it->second.empty())
        text += ": " + it->second;
    events_.push_back({"Record deleted", kEventRecordDeleted, std::move(text)});
}

Status BatchAudit::write(Connection& db) {
    if (eventsDeleted_ > 0) {
        std::string text = std::to_string(eventsDeleted_) +
                           (eventsDeleted_ == 1 ? " event" : " events") + " deleted by " + admin_;
        // The date range is added only if some deleted event was read with a date.
        if (firstDate_)
            text += ", dated " + formatSortableDate(Date{*firstDate_}) + " to " +
                    formatSortableDate(Date{*lastDate_});
        events_.push_back({"Events deleted", kEventEventsDeleted, std::move(text)});
    }
    return addEvents(db, events_);
}

}  // namespace kest
