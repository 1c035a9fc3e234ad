/*
 * Defines the fixed set of public tables the service hands out, and builds, checks and upgrades
 * the database schema that holds them. buildTables assembles the definitions once; publicTables
 * caches them, and findTable, tablesWithKey, createVersion1 and uniqueKeys all read that one list.
 * migrate opens a transaction, reads the stored version through schemaVersion (which asks
 * databaseHas whether the version table exists at all), applies each numbered step above that
 * version in order, records the new version after each, and commits only if every step succeeded.
 * quoteIdent wraps every identifier these statements put into SQL text.
 */
#include "service/Schema.h"
#include "recordset/AsciiText.h"

#include <cstddef>
#include <functional>
#include <utility>

#include "service/Errors.h"
#include "service/KeyCounter.h"

namespace kest {

namespace {

// Short aliases, so that the column lists in buildTables read as name and type pairs.
constexpr ValueType B = ValueType::Boolean;
constexpr ValueType I = ValueType::Integer;
constexpr ValueType F = ValueType::Double;
constexpr ValueType D = ValueType::Date;
constexpr ValueType T = ValueType::Text;

// The key comes first and is required for new records; the stored column
// itself stays nullable, because legacy rows with null keys must survive
// until they are repaired.
TableDef table(std::string name, std::string key,
               std::vector<std::pair<std::string, ValueType>> rest) {
    TableDef def;
    def.name = std::move(name);
    def.fields.push_back(FieldDef{std::move(key), I, false});
    // The pairs are bound by reference so each name is moved out of `rest`, which the function
    // owns by value and drops on return.
    for (auto& [field, type] : rest)
        def.fields.push_back(FieldDef{std::move(field), type, true});
    return def;
}

// Every lookup list has the same shape: its key, then Name and Active. Nine tables below use it.
TableDef lookupList(std::string name, std::string key) {
    return table(std::move(name), std::move(key), {{"Name", T}, {"Active", B}});
}

// The order here is the order publicTables returns and createVersion1 creates the tables in.
// Because createVersion1 creates whatever this list holds, a table or field added here appears
// only in databases created afterwards; existing ones would need a later migration step.
std::vector<TableDef> buildTables() {
    std::vector<TableDef> t;
    t.push_back(table("Users", "UserID",
                      {{"Name", T},
                       {"Firstname", T},
                       {"Lastname", T},
                       {"Address", T},
                       {"Description", T},
                       {"Company", T},
                       {"Email", T},
                       {"Phone", T},
                       {"Fax", T},
                       {"Security", I},
                       {"Active", B},
                       {"ExpiryDate", D},
                       {"Password", F},
                       {"PasswordChangeDate", D},
                       {"PasswordLifetime", I},
                       {"PasswordMinLength", I},
                       {"PasswordRemember", I},
                       {"LogonLastDate", D},
                       {"LogonFailDate", D},
                       {"LogonFailCount", I},
                       {"CreatedBy", T},
                       {"CreatedDate", D},
                       {"UpdatedBy", T},
                       {"UpdatedDate", D}}));
    t.push_back(table("Options", "OptionID", {{"Item", T}, {"Category", T}, {"Value", T}}));
    t.push_back(table("Events", "EventID", {{"Type", T}, {"Date", D}, {"Code", I}, {"Text", T}}));
    t.push_back(table(
        "AdministerTables", "ListID",
        {{"Name", T}, {"CanAddNew", B}, {"CanChangeID", B}, {"CanDelete", B}, {"Description", T}}));
    t.push_back(lookupList("ListGroups", "GroupID"));
    t.push_back(lookupList("ListUnits", "UnitID"));
    t.push_back(lookupList("ListPhases", "PhaseID"));
    t.push_back(lookupList("ListStatus", "StatusID"));
    t.push_back(lookupList("ListComplexity", "ComplexityID"));
    t.push_back(lookupList("ListDocumentStatus", "DocumentStatusID"));
    t.push_back(lookupList("ListDocumentTypes", "DocTypeID"));
    t.push_back(lookupList("ListMinuteType", "MinuteStatusID"));
    t.push_back(lookupList("ListProgrammes", "ProgrammeID"));
    t.push_back(table("PasswordHistory", "PasswordID",
                      {{"UserID", I}, {"Password", F}, {"PasswordChangeDate", D}}));
    t.push_back(table("Documents", "DocumentID",
                      {{"ProjectID", I}, {"Name", T}, {"DocTypeID", I}, {"DocumentStatusID", I}}));
    t.push_back(table("History", "HistoryID", {{"ProjectID", I}, {"Date", D}, {"Text", T}}));
    t.push_back(
        table("Milestones", "MilestoneID", {{"ProjectID", I}, {"Name", T}, {"DueDate", D}}));
    t.push_back(table("Minutes", "MinuteID",
                      {{"ProjectID", I}, {"Date", D}, {"MinuteStatusID", I}, {"Text", T}}));
    t.push_back(table("Projects", "ProjectID", {{"Name", T}, {"Description", T}, {"Active", B}}));
    return t;
}

// Booleans are stored as integers and dates as floating-point numbers in both dialects; Text and
// any other type fall to TEXT.
std::string columnType(Dialect dialect, ValueType type) {
    switch (type) {
        case ValueType::Boolean:
        case ValueType::Integer:
            return "INTEGER";
        case ValueType::Double:
        case ValueType::Date:
            // PostgreSQL's REAL has only single precision.
            return dialect == Dialect::PostgreSQL ? "DOUBLE PRECISION" : "REAL";
        default:
            return "TEXT";
    }
}

// In SQLite an INTEGER PRIMARY KEY column is the rowid alias and is numbered on insert when no
// value is given; BIGSERIAL gives PostgreSQL the same automatic numbering.
std::string rowIdColumn(Dialect dialect) {
    return quoteIdent(kRowIdColumn) +
           (dialect == Dialect::PostgreSQL ? " BIGSERIAL PRIMARY KEY" : " INTEGER PRIMARY KEY");
}

// Version 1: every public table, its indexes, and the service's own tables.
Status createVersion1(Connection& db) {
    // Each public table gets the hidden row id first, then its fields in definition order, and a
    // plain index named ix_<table>_<key>; uniqueKeys drops indexes by that same name, so the two
    // spellings must stay in step.
    Dialect dialect = db.dialect();
    for (const TableDef& def : publicTables()) {
        std::string sql = "CREATE TABLE " + quoteIdent(def.name) + " (" + rowIdColumn(dialect);
        for (const FieldDef& f : def.fields)
            sql += ", " + quoteIdent(f.name) + " " + columnType(dialect, f.type);
        sql += ")";
        KEST_TRY(db.execute(sql));
        KEST_TRY(db.execute("CREATE INDEX " + quoteIdent("ix_" + def.name + "_" + def.key().name) +
                            " ON " + quoteIdent(def.name) + " (" + quoteIdent(def.key().name) +
                            ")"));
    }
    // Unique on lower(Name), so the database itself refuses two users whose names differ only in
    // letter case.
    KEST_TRY(db.execute("CREATE UNIQUE INDEX " + quoteIdent("ux_Users_Name") + " ON " +
                        quoteIdent("Users") + " (lower(" + quoteIdent("Name") + "))"));
    KEST_TRY(db.execute("CREATE INDEX " + quoteIdent("ix_PasswordHistory_UserID") + " ON " +
                        quoteIdent("PasswordHistory") + " (" + quoteIdent("UserID") + ")"));
    // The version table starts with a single row holding 0; migrate overwrites that row with 1 as
    // soon as this step returns, so schemaVersion's one-row check holds from here on.
    KEST_TRY(db.execute("CREATE TABLE " + quoteIdent(kSchemaVersionTable) + " (" +
                        quoteIdent("Version") + " INTEGER NOT NULL)"));
    KEST_TRY(db.execute("CREATE TABLE " + quoteIdent(kKeysTable) + " (" + quoteIdent("KeyField") +
                        " TEXT PRIMARY KEY, " + quoteIdent("Next") + " INTEGER NOT NULL)"));
    KEST_TRY(db.execute("CREATE TABLE " + quoteIdent(kSessionsTable) + " (" + quoteIdent("Ticket") +
                        " TEXT PRIMARY KEY, " + quoteIdent("UserID") + " INTEGER, " +
                        quoteIdent("Restricted") + " INTEGER, " + quoteIdent("LastUsed") + " " +
                        columnType(dialect, ValueType::Date) + ")"));
    // The value is bound as a parameter; db.param(1) yields the dialect's placeholder for the
    // first one.
    Value zero(int32_t{0});
    return db.execute(
        "INSERT INTO " + quoteIdent(kSchemaVersionTable) + " VALUES (" + db.param(1) + ")",
        std::span<const Value>(&zero, 1));
}

// Version 2: the key of every table gets a unique index in place of the plain
// one, so that the database itself refuses a second record with a key,
// whichever instance or program writes it. The keys that break the rule
// are repaired first, the event table's before the others, since repairs
// are written there as events.
Status uniqueKeys(Connection& db) {
    // Events goes first, then every other table in publicTables order; the pointer comparison
    // keeps Events from being repaired a second time.
    std::vector<const TableDef*> order{findTable("Events")};
    for (const TableDef& def : publicTables()) {
        if (&def != order.front())
            order.push_back(&def);
    }
    for (const TableDef* def : order) {
        // IF EXISTS lets the step go on when a table's plain key index is already gone; each
        // table's index is dropped before its keys are repaired.
        KEST_TRY(db.execute("DROP INDEX IF EXISTS " +
                            quoteIdent("ix_" + def->name + "_" + def->key().name)));
        KEST_TRY(repairKeys(db, *def));
    }
    return okStatus();
}

// Version 3: failed logons are counted where every instance sees them.
Status logonGuesses(Connection& db) {
    // IF NOT EXISTS on both statements lets the step succeed on a database that already has the
    // table or its index; LastFailure uses the same column type as every other date.
    KEST_TRY(db.execute("CREATE TABLE IF NOT EXISTS " + quoteIdent(kGuessesTable) + " (" +
                        quoteIdent("Hash") + " TEXT PRIMARY KEY, " + quoteIdent("Failures") +
                        " INTEGER NOT NULL, " + quoteIdent("LastFailure") + " " +
                        columnType(db.dialect(), ValueType::Date) + " NOT NULL)"));
    return db.execute("CREATE INDEX IF NOT EXISTS " + quoteIdent("ix_LogonGuesses_LastFailure") +
                      " ON " + quoteIdent(kGuessesTable) + " (" + quoteIdent("LastFailure") + ")");
}

// One upgrade: apply runs inside migrate's transaction on the connection it is given.
struct MigrationStep {
    int version;  // the version the database has once the step ran
    std::function<Status(Connection&)> apply;
};

// Later versions append their steps; a step never changes once released.
const std::vector<MigrationStep>& migrationSteps() {
    // Listed in ascending version, which migrate relies on: it walks them in this order and
    // records each version as it goes. A fresh database at version 0 runs all three steps.
    static const std::vector<MigrationStep> steps{
        {1, createVersion1}, {2, uniqueKeys}, {3, logonGuesses}};
    return steps;
}

}  // namespace

Result<bool> databaseHas(Connection& db, DatabaseObject kind, const std::string& name) {
    const bool table = kind == DatabaseObject::Table;
    // Both fold the names they were created with: PostgreSQL to lower
    // case, SQLite compares them ignoring it.
    std::string sql;
    // On PostgreSQL only the connection's current schema is searched, so tables of the same name
    // in other schemas do not count.
    if (db.dialect() == Dialect::PostgreSQL)
        sql = table ? "SELECT 1 FROM information_schema.tables WHERE table_schema = "
                      "current_schema() AND table_name = lower(" +
                          db.param(1) + ")"
                    : "SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND "
                      "indexname = lower(" +
                          db.param(1) + ")";
    else
        sql = std::string("SELECT 1 FROM sqlite_master WHERE type = '") +
              (table ? "table" : "index") + "' AND name = " + db.param(1) + " COLLATE NOCASE";
    Value v(name);
    bool found = false;
    // The name is bound as a parameter rather than spliced into the text; a single returned row is
    // enough to count as found.
    KEST_TRY(db.query(sql, std::span<const Value>(&v, 1), [&](const RowView&) { found = true; }));
    return found;
}

// Linear search, first match wins; names differing only in case count as the same field.
const FieldDef* TableDef::field(std::string_view fieldName) const {
    for (const FieldDef& f : fields) {
        if (equalsIgnoringCase(f.name, fieldName))
            return &f;
    }
    return nullptr;
}

// Built on the first call and kept for the life of the process; a function-local static is
// initialised once even when threads race to the first call, so the references and the pointers
// that findTable and tablesWithKey hand out never dangle.
const std::vector<TableDef>& publicTables() {
    static const std::vector<TableDef> tables = buildTables();
    return tables;
}

const TableDef* findTable(std::string_view name) {
    for (const TableDef& def : publicTables()) {
        if (equalsIgnoringCase(def.name, name))
            return &def;
    }
    return nullptr;
}

// Only each table's key field is compared: "UserID" finds Users, not PasswordHistory, whose UserID
// is an ordinary column.
std::vector<const TableDef*> tablesWithKey(std::string_view keyField) {
    std::vector<const TableDef*> found;
    for (const TableDef& def : publicTables()) {
        if (equalsIgnoringCase(def.key().name, keyField))
            found.push_back(&def);
    }
    return found;
}

// Case-insensitive, so "createdby" matches as well.
bool isBookkeeping(std::string_view field) {
    for (std::string_view kept : {"CreatedBy", "CreatedDate", "UpdatedBy", "UpdatedDate"})
        if (equalsIgnoringCase(field, kept))
            return true;
    return false;
}

// Wraps the name in double quotes and doubles any double quote inside it, the standard SQL form
// both dialects accept: a name a"b becomes "a""b". It only quotes; it does not check the name
// against the schema.
std::string quoteIdent(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    for (char c : name) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// A missing version table means an empty database and yields 0; any other lookup failure is passed
// on.
Result<int> schemaVersion(Connection& db) {
    auto exists = databaseHas(db, DatabaseObject::Table, std::string(kSchemaVersionTable));
    if (!exists.ok())
        return exists.error();
    if (!exists.value())
        return 0;
    // Starts at -1 so that an empty table, as well as a null value, fails the check below.
    int version = -1;
    int rows = 0;
    KEST_TRY(
        db.query("SELECT " + quoteIdent("Version") + " FROM " + quoteIdent(kSchemaVersionTable), {},
                 [&](const RowView& row) {
                     ++rows;
                     version = row.isNull(0) ? -1 : static_cast<int>(row.getInt(0));
                 }));
    // Exactly one row with a value of zero or more is accepted; anything else is reported as
    // damage rather than guessed at.
    if (rows != 1 || version < 0)
        return Error{err::kSchemaVersion, "the database's schema version record is damaged"};
    return version;
}

Status migrate(Connection& db) {
    // Reading the version inside the write transaction keeps two services
    // that open a fresh database at once from both creating it.
    KEST_TRY(db.begin());
    auto run = [&]() -> Status {
        auto stored = schemaVersion(db);
        if (!stored.ok())
            return stored.error();
        int version = stored.value();
        // A newer database is refused before any step runs, and the rollback below leaves it
        // untouched.
        if (version > kSchemaVersion) {
            return Error{err::kSchemaVersion, "the database has schema version " +
                                                  std::to_string(version) +
                                                  ", this service knows versions up to " +
                                                  std::to_string(kSchemaVersion)};
        }
        for (const MigrationStep& step : migrationSteps()) {
            // Steps already applied are skipped, and so are any listed above kSchemaVersion.
            if (step.version <= version || step.version > kSchemaVersion)
                continue;
            // Each step's changes and its new version are written in the same transaction, so a
            // failure anywhere undoes both, and the next open starts again from the last committed
            // version.
            KEST_TRY(step.apply(db));
            Value v(int32_t{step.version});
            KEST_TRY(db.execute("UPDATE " + quoteIdent(kSchemaVersionTable) + " SET " +
                                    quoteIdent("Version") + " = " + db.param(1),
                                std::span<const Value>(&v, 1)));
            version = step.version;
        }
        return okStatus();
    };
    Status result = run();
    if (!result.ok()) {
        (void)db.rollback();
        return result;
    }
    return db.commit();
}

}  // namespace kest
