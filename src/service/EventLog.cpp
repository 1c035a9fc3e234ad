#include "service/EventLog.h"

#include <array>

#include "service/KeyCounter.h"
#include "service/NameText.h"
#include "service/Schema.h"
#include "service/Sql.h"
#include "service/Transaction.h"

namespace kest {

Status addEvent(Connection& db, std::string_view type, int32_t code, const std::string& text) {
    static const TableDef& events = *findTable("Events");
    static const std::array<const FieldDef*, 5> fields{&events.key(), events.field("Type"),
                                                       events.field("Date"), events.field("Code"),
                                                       events.field("Text")};
    std::array<Value, 5> values{Value(), Value(type), Value(nowDate()), Value(code), Value(text)};
    KEST_TRY(insertRecord(db, events, fields, values, true));
    return okStatus();
}

Status UnknownNameEvents::failed(Connection& db, const std::string& typedName) {
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - *written_ < period_) {
        ++unwritten_;
        return okStatus();
    }
    std::string text = "Logon failed for unknown user " + shownName(typedName);
    if (unwritten_ > 0)
        text += " (and " + std::to_string(unwritten_) +
                " more failed logons for unknown names since the last such event)";
    KEST_TRY(inTransaction<Unit>(
        db, [&] { return addEvent(db, "Logon failed", kEventLogonFailed, text); }));
    written_ = now;
    unwritten_ = 0;
    return okStatus();
}

}  // namespace kest
