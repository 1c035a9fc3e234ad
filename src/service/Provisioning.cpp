/*
 * Creates a new data source with its first rows, or brings an existing one up to the current
 * schema. initDataSource checks the options and chooses SQLite or PostgreSQL storage. It refuses
 * existing files, or a PostgreSQL schema that already holds a source, then writes a key file and
 * migrates the database. Population and commit run in one transaction, and the configuration is
 * saved only after them; on any failure, what was created is removed. populate writes the
 * lookup-list registry and the administrator, adds generated demo data on request, and finally
 * sets the key counters.
 */
#include "service/Provisioning.h"
#include "recordset/AsciiText.h"

#include <cmath>
#include <random>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "recordset/Value.h"
#include "service/Connection.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Password.h"
#include "service/Schema.h"
#include "service/Storage.h"

namespace kest {

namespace {

// Written to CreatedBy and UpdatedBy of both the administrator and every demo user.
constexpr const char* kCreator = "kestlogon";

Error badArgument(std::string why) {
    return Error{err::kBadArgument, std::move(why)};
}

// Inserts one row; `values` follow the table's fields in order, and missing
// trailing values are stored as NULL.
Status insertRow(Connection& db, const TableDef& table, std::vector<Value> values) {
    // Places one placeholder per field, numbered from 1 by db.param, so values bind positionally
    // in field order. A table with fields ID and Name gets both quoted names and two placeholders.
    // Values beyond the field count are cut off by the resize.
    values.resize(table.fields.size(), Value::null());
    std::string sql = "INSERT INTO " + quoteIdent(table.name) + " (";
    std::string marks;
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        if (i > 0) {
            sql += ", ";
            marks += ", ";
        }
        sql += quoteIdent(table.fields[i].name);
        marks += db.param(static_cast<int>(i) + 1);
    }
    sql += ") VALUES (" + marks + ")";
    return db.execute(sql, values);
}

// The name must be one that findTable knows, because its result is dereferenced directly.
const TableDef& tableNamed(std::string_view name) {
    return *findTable(name);
}

Value days(double d) {
    return Value(Date{d});
}
Value integer(int32_t i) {
    return Value(i);
}

// Describes one lookup list. The flags and description fill its AdministerTables row, and items
// fill the list's own table in insertDemoLists.
struct ListSpec {
    const char* table;
    bool canAddNew, canChangeID, canDelete;
    const char* description;
    std::vector<const char*> items;  // a leading '-' marks an inactive item
};

const std::vector<ListSpec>& lookupLists() {
    // Built once on first use and shared by insertAdministerTables and insertDemoLists, so both
    // see the same nine lists in the same order.
    static const std::vector<ListSpec> lists{
        {"ListGroups",
         true,
         true,
         true,
         "Working groups that projects and users belong to",
         {"Engineering", "Finance", "Marketing", "Operations", "Research", "-Legacy Systems",
          "Sales", "Quality"}},
        {"ListUnits",
         true,
         true,
         false,
         "Organisational units responsible for projects",
         {"Head Office", "North Region", "South Region", "-East Region", "Central Services",
          "Field Support"}},
        {"ListPhases",
         true,
         true,
         false,
         "Phases a project passes through",
         {"Initiation", "Planning", "Design", "Build", "Test", "Rollout", "Closure",
          "-Feasibility"}},
        {"ListStatus",
         false,
         true,
         false,
         "Status values of projects",
         {"Proposed", "Approved", "Active", "On hold", "Completed", "Cancelled", "-Archived"}},
        {"ListComplexity",
         false,
         true,
         false,
         "Complexity grades used for estimates",
         {"Trivial", "Low", "Medium", "High", "Very high", "-Unknown"}},
        {"ListDocumentStatus",
         true,
         true,
         false,
         "Review status of project documents",
         {"Draft", "In review", "Approved", "Released", "Superseded", "-Withdrawn"}},
        {"ListDocumentTypes",
         true,
         true,
         true,
         "Kinds of documents kept for projects",
         {"Requirements", "Plan", "Report", "Contract", "Minutes", "Drawing", "Invoice",
          "Presentation", "Manual", "-Fax"}},
        {"ListMinuteType",
         true,
         true,
         false,
         "Kinds of meeting minutes",
         {"Kick-off", "Progress meeting", "Steering committee", "Review", "Workshop",
          "-Telephone conference"}},
        {"ListProgrammes",
         true,
         false,
         false,
         "Programmes that group related projects",
         {"Digital Workplace", "Customer Experience", "Infrastructure Renewal", "Compliance",
          "Growth", "-Year 2000"}},
    };
    return lists;
}

Status insertAdministerTables(Connection& db) {
    const TableDef& admin = tableNamed("AdministerTables");
    // Ids run 1 to 9 in lookupLists order, and the values follow the AdministerTables fields
    // positionally.
    int32_t id = 0;
    for (const ListSpec& list : lookupLists()) {
        KEST_TRY(
            insertRow(db, admin,
                      {integer(++id), Value(list.table), Value(list.canAddNew),
                       Value(list.canChangeID), Value(list.canDelete), Value(list.description)}));
    }
    return okStatus();
}

Status insertAdmin(Connection& db, const InitOptions& options, double code, Date now) {
    const TableDef& users = tableNamed("Users");
    // Every field starts NULL, and only the fields named below get values. The administrator is
    // user 1 with ExpiryDate at day 0, the value demo users without an expiry also get. Password
    // holds the numeric code from passwordCode.
    std::vector<Value> row(users.fields.size(), Value::null());
    // Finds the column index from the offset of users.field's pointer within users.fields, so each
    // name must be a field of Users.
    auto set = [&](std::string_view field, Value v) {
        row[static_cast<std::size_t>(users.field(field) - users.fields.data())] = std::move(v);
    };
    set("UserID", integer(1));
    set("Name", Value(options.adminName));
    set("Firstname", Value(""));
    set("Lastname", Value(options.adminName));
    set("Description", Value("Administrator"));
    set("Security", integer(8));
    set("Active", Value(true));
    set("ExpiryDate", Value(Date{0}));
    set("Password", Value(code));
    set("PasswordChangeDate", Value(now));
    set("PasswordLifetime", integer(0));
    set("PasswordMinLength", integer(0));
    set("PasswordRemember", integer(0));
    set("LogonFailCount", integer(0));
    set("CreatedBy", Value(kCreator));
    set("CreatedDate", Value(now));
    set("UpdatedBy", Value(kCreator));
    set("UpdatedDate", Value(now));
    return insertRow(db, users, std::move(row));
}

// ---- Demo data ----------------------------------------------------------

const char* const kFirstNames[] = {
    "Anna",    "Brian",  "Carla",  "David",   "Elena",   "Frank",  "Grace",  "Henry",
    "Irene",   "James",  "Karen",  "Lars",    "Maria",   "Niall",  "Olivia", "Peter",
    "Quentin", "Rachel", "Samuel", "Tara",    "Ursula",  "Victor", "Wendy",  "Xavier",
    "Yvonne",  "Zoltan", "Agnes",  "Bernard", "Chloe",   "Dmitri", "Esther", "Felix",
    "Gemma",   "Hugo",   "Ingrid", "Jonas",   "Kirsten", "Liam",   "Miriam", "Oscar"};
// Paired by index with kFirstNames, which also has 40 entries. A demo logon is the first initial
// plus the last name, so index 0 gives aandersen.
const char* const kLastNames[] = {
    "Andersen",  "Brooks", "Castillo", "Dunmore",   "Eriksson", "Fischer",  "Garvey",   "Hollis",
    "Iversen",   "Jansen", "Kowalski", "Lindqvist", "Moreau",   "Nakamura", "O'Brien",  "Petrov",
    "Quinlan",   "Rossi",  "Santos",   "Thornton",  "Ulrich",   "Varga",    "Whitaker", "Xu",
    "Young",     "Zimmer", "Abbott",   "Bauer",     "Clarke",   "Delgado",  "Ellison",  "Fontaine",
    "Gallagher", "Hughes", "Ito",      "Jovanovic", "Keller",   "Larsen",   "Meyer",    "Novak"};
// The empty entry leaves every user whose index % 4 == 3 without a company.
const char* const kCompanies[] = {"Northwind Consulting", "Harbour Engineering",
                                  "Bluefield Partners", ""};
const char* const kDescriptions[] = {"Project manager", "Analyst",   "Developer", "Controller",
                                     "Team lead",       "Assistant", "Auditor",   "Architect"};

struct DemoUser {
    std::string name;
    bool lifetimeExpired;
};

// Row flags come from index residues. Users 3, 10, 17… are inactive, users 4, 13, 22 are expired,
// users 2, 7, 12… have failed logons, and users 6, 14, 22… have an expired lifetime. Those last
// users store oldCode and oldChange with a 90-day lifetime, which puts the change about 200 days
// back. All others store nowCode and now. nextUserId advances only for inserted users, so ids stay
// dense when one is skipped.
Status insertDemoUsers(Connection& db, const InitOptions& options, Date now, double nowCode,
                       double oldCode, Date oldChange, int32_t& nextUserId) {
    const TableDef& users = tableNamed("Users");
    std::string adminLower = asciiLower(options.adminName);
    constexpr int32_t kLevels[] = {0, 1, 2, 4, 8};
    int count = static_cast<int>(std::size(kFirstNames));
    for (int i = 0; i < count; ++i) {
        std::string first = kFirstNames[i];
        std::string last = kLastNames[i];
        // Apostrophes are removed after lowercasing, so Olivia O'Brien at index 14 becomes
        // oobrien.
        std::string logon = asciiLower(first.substr(0, 1) + last);
        std::erase(logon, '\'');
        // A demo user whose logon matches the administrator's name, compared in lower case, is
        // skipped.
        if (logon == adminLower)
            continue;
        bool inactive = i % 7 == 3;
        bool expired = i % 9 == 4;
        bool failing = i % 5 == 2;
        bool lifetimeExpired = i % 8 == 6;
        std::vector<Value> row(users.fields.size(), Value::null());
        auto set = [&](std::string_view field, Value v) {
            row[static_cast<std::size_t>(users.field(field) - users.fields.data())] = std::move(v);
        };
        int32_t id = nextUserId++;
        set("UserID", integer(id));
        set("Name", Value(logon));
        set("Firstname", Value(first));
        set("Lastname", Value(last));
        set("Address", Value(std::to_string(10 + i * 7) + " Market Street\nSpringfield"));
        set("Description", Value(kDescriptions[i % std::size(kDescriptions)]));
        set("Company", Value(kCompanies[i % std::size(kCompanies)]));
        set("Email", Value(logon + "@example.com"));
        set("Phone", Value("+44 20 7946 " + std::to_string(1000 + i * 37)));
        set("Fax", i % 4 == 0 ? Value("+44 20 7946 " + std::to_string(5000 + i)) : Value(""));
        set("Security", integer(kLevels[i % 5]));
        set("Active", Value(!inactive));
        // 0 means no expiry date. Expired users get a date 10+i days back. Users with i % 6 == 1
        // that are not expired get a whole day 120+i days ahead: for i = 1 that is floor(now) +
        // 121.
        double expiry = 0;
        if (expired)
            expiry = now.days - 10 - i;
        else if (i % 6 == 1)
            expiry = std::floor(now.days) + 120 + i;
        set("ExpiryDate", days(expiry));
        set("Password", Value(lifetimeExpired ? oldCode : nowCode));
        set("PasswordChangeDate", Value(lifetimeExpired ? oldChange : now));
        set("PasswordLifetime", integer(lifetimeExpired ? 90 : (i % 3 == 0 ? 365 : 0)));
        set("PasswordMinLength", integer(i % 4 == 1 ? 6 : 0));
        set("PasswordRemember", integer(i % 5 == 0 ? 3 : 0));
        set("LogonLastDate", i % 10 == 9 ? Value::null() : days(now.days - (i % 30) - 0.25));
        set("LogonFailDate", failing ? days(now.days - (i % 4) - 0.1) : Value::null());
        set("LogonFailCount", integer(failing ? 1 + i % 4 : 0));
        set("CreatedBy", Value(kCreator));
        set("CreatedDate", days(now.days - 400 + i));
        set("UpdatedBy", Value(kCreator));
        set("UpdatedDate", days(now.days - 20 + (i % 20)));
        KEST_TRY(insertRow(db, users, std::move(row)));
    }
    return okStatus();
}

Status insertDemoOptions(Connection& db) {
    struct Opt {
        const char *category, *item, *value;
    };
    static const Opt opts[] = {
        {"General", "CompanyName", "Northwind Consulting"},
        {"General", "Currency", "EUR"},
        {"General", "FiscalYearStart", "01-04"},
        {"General", "Motto", ""},
        {"Logon", "PasswordLifetimeDefault", "90"},
        {"Logon", "PasswordMinLengthDefault", "6"},
        {"Logon", "WelcomeText", "Welcome to the project database"},
        {"Logon", "Banner", ""},
        {"Projects", "DefaultPhase", "Initiation"},
        {"Projects", "NumberFormat", "P-0000"},
        {"Projects", "ArchiveAfterDays", "365"},
        {"Mail", "SmtpServer", "mail.example.com"},
        {"Mail", "Sender", "projects@example.com"},
        {"Reports", "Logo", "logo.png"},
        {"Reports", "PageSize", "A4"},
    };
    const TableDef& options = tableNamed("Options");
    // Option ids run 1 to 15 in table order. Each row is passed as id, item, category, value, in
    // Options' field order.
    int32_t id = 0;
    for (const Opt& o : opts)
        KEST_TRY(insertRow(db, options,
                           {integer(++id), Value(o.item), Value(o.category), Value(o.value)}));
    return okStatus();
}

Status insertDemoEvents(Connection& db, Date now, const std::vector<std::string>& names) {
    static const char* const kTypes[] = {"Logon", "Logon failed", "Password changed",
                                         "Identifier repaired", "Batch update"};
    static const char* const kTables[] = {"Users", "Options", "Events", "ListGroups",
                                          "ListDocumentTypes"};
    const TableDef& events = tableNamed("Events");
    // The fixed seed makes the generated log the same on every run.
    std::mt19937 rng(20240611);
    constexpr int kCount = 1000;
    constexpr double kSpanDays = 180;
    for (int i = 0; i < kCount; ++i) {
        // Mostly logons, as in a real log.
        int r = static_cast<int>(rng() % 100);
        // r in 0..99 selects the type. 0–59 is Logon, 60–74 Logon failed, 75–84 Password changed,
        // 85–87 Identifier repaired, and 88–99 Batch update.
        int type = r < 60 ? 0 : r < 75 ? 1 : r < 85 ? 2 : r < 88 ? 3 : 4;
        // names must not be empty, because its size is the modulus.
        const std::string& user = names[rng() % names.size()];
        // Events spread evenly over the last 180 days in id order, each with under an hour of
        // jitter. i = 500 lands 90 days before now, plus rng() % 3600 seconds.
        double when = now.days - kSpanDays + kSpanDays * i / kCount +
                      static_cast<double>(rng() % 3600) / 86400.0;
        std::string text;
        switch (type) {
            case 0:
                text = "User " + user + " logged on";
                break;
            case 1:
                text = "Wrong password for user " + user;
                break;
            case 2:
                text = "User " + user + " changed the password";
                break;
            case 3:
                text = "Gave record " + std::to_string(rng() % 50 + 1) + " of " +
                       kTables[rng() % std::size(kTables)] + " a new identifier";
                break;
            default:
                text = std::string("Batch update of ") + kTables[rng() % std::size(kTables)] +
                       " by " + user + ": " + std::to_string(rng() % 5) + " added, " +
                       std::to_string(rng() % 5 + 1) + " changed, " + std::to_string(rng() % 3) +
                       " deleted";
                break;
        }
        // The time passes through roundToSecond before storing. The fourth value is the type index
        // plus 1, so it runs 1 to 5.
        KEST_TRY(insertRow(db, events,
                           {integer(i + 1), Value(kTypes[type]),
                            days(roundToSecond(Date{when}).days), integer(type + 1), Value(text)}));
    }
    return okStatus();
}

Status insertDemoLists(Connection& db) {
    for (const ListSpec& list : lookupLists()) {
        const TableDef& def = tableNamed(list.table);
        int32_t id = 0;
        for (const char* item : list.items) {
            // Item ids start at 1 within each list. A leading '-' is stripped from the stored text
            // and marks the item inactive, so "-Legacy Systems" is stored as Legacy Systems with
            // active false.
            bool active = item[0] != '-';
            KEST_TRY(insertRow(db, def,
                               {integer(++id), Value(active ? item : item + 1), Value(active)}));
        }
    }
    return okStatus();
}

Status insertDemoProjects(Connection& db, Date now) {
    static const char* const kProjects[] = {"Intranet relaunch", "Warehouse automation",
                                            "Customer portal",   "Data centre move",
                                            "Annual audit 2023", "Mobile sales app"};
    const TableDef& projects = tableNamed("Projects");
    const TableDef& documents = tableNamed("Documents");
    const TableDef& milestones = tableNamed("Milestones");
    const TableDef& minutes = tableNamed("Minutes");
    const TableDef& history = tableNamed("History");
    // The counters run across all six projects, so ids stay unique: project 2's documents are 4 to
    // 6 and its milestones 3 and 4.
    int32_t project = 0, document = 0, milestone = 0, minute = 0, entry = 0;
    for (const char* name : kProjects) {
        ++project;
        // The last value is false only for project 5.
        KEST_TRY(insertRow(db, projects,
                           {integer(project), Value(name),
                            Value(std::string("The ") + name + " project"), Value(project != 5)}));
        // start is a whole day, 200 days back plus 15 per project. Project 1 starts at floor(now)
        // - 185 and project 6 at floor(now) - 110. Milestones fall 60 and 150 days after start.
        double start = std::floor(now.days) - 200 + project * 15;
        for (int d = 0; d < 3; ++d) {
            // The fourth value follows d as 1, 2, 3. The last cycles through 1 to 5, so project
            // 1's documents get 2, 3, 4.
            KEST_TRY(insertRow(db, documents,
                               {integer(++document), integer(project),
                                Value(std::string(name) + (d == 0   ? " - requirements"
                                                           : d == 1 ? " - plan"
                                                                    : " - status report")),
                                integer(d == 0   ? 1
                                        : d == 1 ? 2
                                                 : 3),
                                integer(1 + (d + project) % 5)}));
        }
        for (int m = 0; m < 2; ++m) {
            KEST_TRY(insertRow(
                db, milestones,
                {integer(++milestone), integer(project),
                 Value(m == 0 ? "Design approved" : "Go live"), days(start + 60 + 90 * m)}));
        }
        KEST_TRY(insertRow(db, minutes,
                           {integer(++minute), integer(project), days(start + 1.4), integer(1),
                            Value("Kick-off: scope, team and schedule agreed")}));
        KEST_TRY(insertRow(db, minutes,
                           {integer(++minute), integer(project), days(start + 30.6), integer(2),
                            Value("Progress: on schedule, two risks noted")}));
        KEST_TRY(
            insertRow(db, history,
                      {integer(++entry), integer(project), days(start), Value("Project created")}));
        KEST_TRY(insertRow(db, history,
                           {integer(++entry), integer(project), days(start + 5.5),
                            Value("Phase changed to Planning")}));
    }
    return okStatus();
}

// Each key counter starts past the largest key its tables hold.
Status setKeyCounters(Connection& db) {
    // Each public table gets one row in the keys table whose Next is its largest key plus 1, or 1
    // when the table is empty. A table with keys 1 to 15 gets 16. It must run after every insert.
    for (const TableDef& def : publicTables()) {
        std::string sql = "INSERT INTO " + quoteIdent(kKeysTable) + " (" + quoteIdent("KeyField") +
                          ", " + quoteIdent("Next") + ") SELECT " + db.param(1) +
                          ", COALESCE(MAX(" + quoteIdent(def.key().name) + "), 0) + 1 FROM " +
                          quoteIdent(def.name);
        Value field(def.key().name);
        // The key field's name is the only bound parameter, and it fills KeyField.
        KEST_TRY(db.execute(sql, std::span<const Value>(&field, 1)));
    }
    return okStatus();
}

Status populate(Connection& db, const InitOptions& options, const KeyMaterial& key) {
    // One timestamp serves for every "now", so the administrator's password code and
    // PasswordChangeDate agree.
    Date now = nowDate();
    auto code = passwordCode(key, options.password, now);
    if (!code.ok())
        return code.error();
    KEST_TRY(insertAdministerTables(db));
    KEST_TRY(insertAdmin(db, options, code.value(), now));
    if (options.demo) {
        // Only two change moments, so that only two codes need the slow hash.
        Date oldChange = roundToSecond(Date{now.days - 200.25});
        auto oldCode = passwordCode(key, options.password, oldChange);
        if (!oldCode.ok())
            return oldCode.error();
        // Id 1 belongs to the administrator, so demo users start at 2.
        int32_t nextUser = 2;
        KEST_TRY(
            insertDemoUsers(db, options, now, code.value(), oldCode.value(), oldChange, nextUser));
        KEST_TRY(insertDemoOptions(db));
        // Event users are the administrator plus the logons of the first 12 demo names, built as
        // in insertDemoUsers. None of those 12 last names holds an apostrophe, so no erase is
        // needed here.
        std::vector<std::string> names{options.adminName};
        for (std::size_t i = 0; i < 12; ++i)
            names.push_back(asciiLower(std::string(1, kFirstNames[i][0]) + kLastNames[i]));
        KEST_TRY(insertDemoEvents(db, now, names));
        KEST_TRY(insertDemoLists(db));
        KEST_TRY(insertDemoProjects(db, now));
    }
    // Runs with and without demo data, after every insert, so the counters see all keys.
    return setKeyCounters(db);
}

// Errors are ignored, so a file that is absent or cannot be removed does not stop the caller.
void removeQuietly(const std::filesystem::path& p) {
    std::error_code ignored;
    std::filesystem::remove(p, ignored);
}

}  // namespace

Status initDataSource(const InitOptions& options) {
    if (!validDataSourceName(options.dsn))
        return badArgument("\"" + options.dsn +
                           "\" is not a valid data-source name (letters, digits, '_', '-', '.' "
                           "and blanks, 1 to 64 characters)");
    // The name and password are judged by their normalisePassword form, while the 255 limit below
    // applies to the name as given.
    if (normalisePassword(options.adminName).empty())
        return badArgument("the administrator needs a name");
    if (options.adminName.size() > 255)
        return badArgument("the administrator's name is too long");
    if (normalisePassword(options.password).empty())
        return badArgument("the administrator's password must not be blank");
    if (options.dataDir.empty())
        return badArgument("no data folder was given");

    std::error_code ec;
    std::filesystem::create_directories(options.dataDir, ec);
    if (ec)
        return Error{err::kStorage, "cannot create the data folder " + options.dataDir.string() +
                                        ": " + ec.message()};
    auto known = loadDataSources(options.dataDir);
    if (!known.ok())
        return known.error();
    // Names compare in lower case, so Sales and SALES clash.
    for (const DataSourceConfig& c : known.value()) {
        if (asciiLower(c.name) == asciiLower(options.dsn))
            return badArgument("the data source " + c.name + " already exists");
    }

    // File names derive from the lowercased name: Sales gives sales.db and sales.key.
    std::string stem = asciiLower(options.dsn);
    DataSourceConfig config;
    if (options.postgres) {
        // PostgreSQL keeps the given connection settings but has no database file. Only SQLite
        // gets one.
        config = *options.postgres;
        config.driver = "postgresql";
        config.database.clear();
    } else {
        config.driver = "sqlite";
        config.database = stem + ".db";
    }
    config.name = options.dsn;
    config.keyFile = stem + ".key";
    const bool sqlite = config.driver == "sqlite";
    std::filesystem::path dbFile = sqlite ? resolvePath(options.dataDir, config.database) : "";
    std::filesystem::path keyFile = resolvePath(options.dataDir, config.keyFile);
    std::vector<std::filesystem::path> files{keyFile};
    // For SQLite the database and its -wal file must not exist either. Existing files are never
    // overwritten.
    if (sqlite)
        files.insert(files.end(), {dbFile, std::filesystem::path(dbFile.string() + "-wal")});
    for (const auto& p : files) {
        if (std::filesystem::exists(p, ec))
            return badArgument("the file " + p.string() +
                               " already exists; remove it or choose another name");
    }

    std::unique_ptr<Connection> db;
    if (!sqlite) {
        // A schema that holds a data source already is never written over.
        auto opened = openStorage(options.dataDir, config, true);
        if (!opened.ok())
            return opened.error();
        auto version = schemaVersion(*opened.value());
        if (!version.ok())
            return version.error();
        if (version.value() != 0)
            return badArgument("the PostgreSQL database " + config.dbname +
                               (config.schema.empty() ? "" : " (schema " + config.schema + ")") +
                               " holds a data source already");
        db = std::move(opened.value());
    }

    // The key file is written only after every check has passed. cleanUp removes it if a later
    // step fails.
    auto key = createKeyFile(keyFile);
    if (!key.ok())
        return key.error();
    // created becomes true just before migration, once a connection exists. cleanUp therefore
    // drops PostgreSQL tables only when this call may have made them. SQLite is undone by deleting
    // its files.
    bool created = false;
    auto cleanUp = [&] {
        if (sqlite) {
            // The connection is closed before its database, -wal and -shm files are removed.
            db.reset();
            removeQuietly(dbFile);
            removeQuietly(dbFile.string() + "-wal");
            removeQuietly(dbFile.string() + "-shm");
        } else if (db && created) {
            (void)db->rollback();
            for (const TableDef& t : publicTables())
                (void)db->execute("DROP TABLE IF EXISTS " + quoteIdent(t.name));
            for (std::string_view t : {kSchemaVersionTable, kKeysTable, kSessionsTable})
                (void)db->execute("DROP TABLE IF EXISTS " + quoteIdent(t));
        }
        removeQuietly(keyFile);
    };
    // The lambda gathers every early return into one Status, so cleanUp runs on each failure path.
    Status filled = [&]() -> Status {
        if (sqlite) {
            auto opened = openSqlite(dbFile, true);
            if (!opened.ok())
                return opened.error();
            db = std::move(opened.value());
        }
        Connection& conn = *db;
        created = true;
        // Migration runs before begin. Population and commit form one transaction, and a failed
        // populate is rolled back before the error is returned.
        KEST_TRY(migrate(conn));
        KEST_TRY(conn.begin());
        Status s = populate(conn, options, key.value());
        if (!s.ok()) {
            (void)conn.rollback();
            return s;
        }
        return conn.commit();
    }();
    // The configuration is saved only after a successful commit. A failed save also undoes the
    // database and the key file.
    if (filled.ok())
        filled = saveDataSource(options.dataDir, config);
    if (!filled.ok()) {
        cleanUp();
        return filled;
    }
    return okStatus();
}

// A source at version 0 has no schema yet and is refused here. Otherwise the versions read before
// and after migrate are returned.
Result<Migrated> migrateDataSource(const std::filesystem::path& dataDir, const std::string& dsn) {
    KEST_ASSIGN_OR_RETURN(auto opened, openDataSource(dataDir, dsn));
    Connection& db = *opened.db;
    auto before = schemaVersion(db);
    if (!before.ok())
        return before.error();
    if (before.value() == 0)
        return badArgument("the data source " + opened.config.name +
                           " has no database yet; create it with init");
    KEST_TRY(migrate(db));
    auto after = schemaVersion(db);
    if (!after.ok())
        return after.error();
    return Migrated{before.value(), after.value()};
}

}  // namespace kest
