/*
 * Gives each parameterized test a new data source in a temporary folder, a ServiceCore on it and,
 * in Remote mode, a RemoteServer in front of that core. object() hands out business objects in the
 * chosen mode. logon, admin and addUser go through those objects the way a client does, while
 * direct, scalar, text and sql open the storage themselves to read or change rows behind the
 * service. The TicketCache is cleared at set-up and at tear-down, so no session carries over
 * between tests, and PostgreSQL schemas made along the way are dropped at the end.
 */
#include "support/ServiceFixture.h"

#include "recordset/Value.h"
#include "remote/ObjectFactory.h"
#include "service/LocalBusinessRules.h"
#include "service/Provisioning.h"
#include "service/Storage.h"
#include "support/Postgres.h"

namespace kest::test {

std::string modeName(const testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Local ? "Local" : "Remote";
}

namespace {

// True when `r` succeeded; otherwise the test fails with its error.
template <class R>
bool succeeded(const R& r) {
    if (!r.ok())
        ADD_FAILURE() << r.error().description;
    return r.ok();
}

// Runs `sql` on `db` (none when it could not open), each row to `onRow`.
void queryRows(std::unique_ptr<Connection> db, const std::string& sql,
               const std::function<void(const RowView&)>& onRow) {
    ASSERT_TRUE(db);
    Status s = db->query(sql, {}, onRow);
    EXPECT_TRUE(s.ok()) << s.error().description;
}

}  // namespace

void ServiceFixture::SetUp() {
    // Cleared first, so a ticket left by an earlier test cannot log this one on.
    TicketCache::instance().clear();
    ASSERT_NO_FATAL_FAILURE(addDataSource(dsn_));
    // A test that sets serviceOptions_ before SetUp gets a core of its own with those options;
    // otherwise it gets the core LocalBusinessRules::coreFor gives for the folder.
    core_ = serviceOptions_ ? std::make_shared<ServiceCore>(dir_.path(), *serviceOptions_)
                            : LocalBusinessRules::coreFor(dir_.path());
    if (GetParam() == Mode::Remote) {
        // serverName_ is built from the port that the started server reports.
        auto started = RemoteServer::start(core_, ServerOptions{});
        ASSERT_TRUE(started.ok()) << started.error().description;
        server_ = std::move(started.value());
        serverName_ = "127.0.0.1:" + std::to_string(server_->port());
    }
}

void ServiceFixture::TearDown() {
    server_.reset();  // shuts it down
    // The server is released before the core it serves.
    core_.reset();
    TicketCache::instance().clear();
    // Schemas are dropped last, after the server and the core that used them have been released.
    for (const DataSourceConfig& schema : schemas_)
        dropPostgresSchema(schema);
}

void ServiceFixture::stopServer() {
    if (server_)
        server_->shutdown();
}

BusinessObjectPtr ServiceFixture::object() {
    if (GetParam() == Mode::Local)
        return std::make_shared<LocalBusinessRules>(core_);
    auto made = CreateObject(kBusinessRulesProgID, serverName_);
    // A failed creation fails the test and returns nullptr.
    return succeeded(made) ? made.value() : nullptr;
}

int32_t ServiceFixture::logon(const std::string& name, const std::string& password,
                              RecordsetPtr* record) {
    auto bo = object();
    if (!bo)
        return 0;
    std::string db = dsn_, user = name, pw = password;
    RecordsetPtr unwanted;
    // ValidLogon takes a record reference; when the caller wants no record, a local one receives
    // it.
    auto r = bo->ValidLogon(db, user, pw, record != nullptr ? *record : unwanted);
    // 0 when there is no object or the call fails; otherwise the service's answer, where -1 means
    // a successful logon.
    return succeeded(r) ? r.value() : 0;
}

BusinessObjectPtr ServiceFixture::admin() {
    // admin with password secret is the administrator that addDataSource creates each data source
    // with.
    EXPECT_EQ(logon("admin", "secret"), -1);
    return object();
}

int32_t ServiceFixture::addUser(const NewUser& u) {
    auto bo = admin();
    std::string db = dsn_;
    auto table = bo->GetTable(db, "Users");
    // A zero `changed` means now, rounded to the second and given in days.
    double changed = u.changed != 0 ? u.changed : roundToSecond(nowDate()).days;
    std::string pw = u.password;
    // A blank user gets a password code of 0 in place of a computed one.
    auto code = u.blank ? Result<double>(0.0) : bo->PasswordCode(pw, changed);
    if (!succeeded(table) || !succeeded(code))
        return 0;
    RecordsetPtr rs = table.value();
    rs->AddNew();
    rs->Fields("Name").SetValue(Value(u.name));
    rs->Fields("Firstname").SetValue(Value("First " + u.name));
    rs->Fields("Lastname").SetValue(Value("Last " + u.name));
    rs->Fields("Security").SetValue(Value(int32_t{u.security}));
    rs->Fields("Active").SetValue(Value(u.active));
    rs->Fields("ExpiryDate").SetValue(Value(Date{u.expiry}));
    rs->Fields("Password").SetValue(Value(code.value()));
    rs->Fields("PasswordChangeDate").SetValue(Value(Date{changed}));
    rs->Fields("PasswordLifetime").SetValue(Value(int32_t{u.lifetime}));
    rs->Fields("PasswordMinLength").SetValue(Value(int32_t{u.minLength}));
    rs->Fields("PasswordRemember").SetValue(Value(int32_t{u.remember}));
    rs->Fields("LogonFailCount").SetValue(Value(int32_t{u.failCount}));
    rs->Update();
    std::string users = "Users";
    if (!succeeded(bo->UpdateRS(db, rs, users)))
        return 0;
    // After UpdateRS, the new row is found by its name to read back the UserID it was given.
    rs->Find("Name = '" + u.name + "'");
    return rs->Fields("UserID").Value().toInt();
}

std::string ServiceFixture::serverKey() const {
    // The key that TicketCache files tickets under: the data folder in Local mode, the server
    // address in Remote mode.
    return GetParam() == Mode::Local ? "local:" + core_->dataDir().string() : serverName_;
}

std::string ServiceFixture::ticket() const {
    return TicketCache::instance().get(serverKey(), dsn_).value_or(std::string());
}

void ServiceFixture::addDataSource(const std::string& dsn) {
    // On PostgreSQL each data source has a schema of its own, dropped at the end.
    InitOptions init{
        .dataDir = dir_.path(), .dsn = dsn, .adminName = "admin", .password = "secret"};
    if (onPostgres())
        init.postgres = schemas_.emplace_back(newPostgresSchema());
    Status made = initDataSource(init);
    ASSERT_TRUE(made.ok()) << made.error().description;
}

int64_t ServiceFixture::events(const std::string& type) {
    return scalar("SELECT COUNT(*) FROM Events WHERE Type = '" + type + "'");
}

std::unique_ptr<Connection> ServiceFixture::direct() {
    auto config = findDataSource(dir_.path(), dsn_);
    if (!succeeded(config))
        return nullptr;
    auto db = openStorage(dir_.path(), config.value(), false);
    return succeeded(db) ? std::move(db.value()) : nullptr;
}

int64_t ServiceFixture::scalar(const std::string& sql) {
    int64_t n = -1;
    // A NULL result counts as 0; with no rows n stays -1, and with several rows the last one wins.
    queryRows(direct(), sql, [&](const RowView& row) { n = row.isNull(0) ? 0 : row.getInt(0); });
    return n;
}

std::string ServiceFixture::text(const std::string& sql) {
    std::string out = "(none)";
    // "(none)" is returned when the query yields no row.
    queryRows(direct(), sql, [&](const RowView& row) { out = row.getText(0); });
    return out;
}

void ServiceFixture::sql(const std::string& statement) {
    auto db = direct();
    ASSERT_TRUE(db);
    Status s = db->execute(statement);
    // The statement is printed with the error, to show which one failed.
    ASSERT_TRUE(s.ok()) << s.error().description << "\n" << statement;
}

}  // namespace kest::test
