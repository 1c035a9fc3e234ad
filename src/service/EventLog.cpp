#include "service/EventLog.h"

#include "service/KeyCounter.h"
#include "service/NameText.h"
#include "service/Schema.h"
#include "service/Sql.h"
#include "service/Transaction.h"

namespace kest {

Status addEvent(Connection& db, std::string_view type, int32_t code, const std::string& text) {
    KEST_ASSIGN_OR_RETURN(const int32_t key, takeKeys(db, "EventID"));
    Sql sql(db);
    sql << "INSERT INTO " << quoteIdent("Events") << " (" << quoteIdent("EventID") << ", "
        << quoteIdent("Type") << ", " << quoteIdent("Date") << ", " << quoteIdent("Code") << ", "
        << quoteIdent("Text") << ") VALUES (";
    sql.value(Value(key)) << ", ";
    sql.value(Value(type)) << ", ";
    sql.value(Value(nowDate())) << ", ";
    sql.value(Value(code)) << ", ";
    sql.value(Value(text)) << ")";
    return sql.execute();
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
