// Moving and saving a data source: a copy of 10^6 events and 10^4 users
// from SQLite into PostgreSQL against PostgreSQL's own COPY FROM STDIN of the
// same rows, and a backup while 32 clients send batches against the same
// backup of an idle data source, with the writers' rate meanwhile.

#include <libpq-fe.h>

#include <atomic>
#include <thread>

#include "BenchSupport.h"
#include "data/BenchData.h"
#include "remote/ObjectFactory.h"
#include "service/DataSourceCopy.h"
#include "service/PostgresConnection.h"
#include "service/Provisioning.h"
#include "service/Storage.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace {

using namespace kest;
using namespace kest::bench;

// Fetches a whole table as COPY text, so the baseline loads exactly the bytes the copy under test
// wrote.
std::string copyOut(PGconn* conn, const std::string& table) {
    PGresult* started = PQexec(conn, ("COPY " + table + " TO STDOUT").c_str());
    if (PQresultStatus(started) != PGRES_COPY_OUT)
        fail(std::string("COPY: ") + PQerrorMessage(conn));
    PQclear(started);
    std::string text;
    char* row = nullptr;
    int n = 0;
    // With async 0, PQgetCopyData blocks until a row arrives and returns -1 at the end of the
    // data; each row buffer is freed after it is appended.
    while ((n = PQgetCopyData(conn, &row, 0)) > 0) {
        text.append(row, static_cast<std::size_t>(n));
        PQfreemem(row);
    }
    // The final result of the COPY is fetched and cleared so the connection can take the next
    // command.
    PQclear(PQgetResult(conn));
    return text;
}

// Any status other than COMMAND_OK ends the program, so this helper is only for statements that
// return no rows.
void exec(PGconn* conn, const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
        fail(sql + ": " + PQerrorMessage(conn));
    PQclear(r);
}

// The least a loader does: one transaction, the tables emptied, each
// table's rows sent with COPY in pieces of a megabyte.
void copyIn(PGconn* conn, const std::vector<std::pair<std::string, std::string>>& tables) {
    exec(conn, "BEGIN");
    exec(conn, "TRUNCATE central.events, central.users");
    for (const auto& [table, text] : tables) {
        PGresult* started = PQexec(conn, ("COPY " + table + " FROM STDIN").c_str());
        if (PQresultStatus(started) != PGRES_COPY_IN)
            fail(std::string("COPY IN: ") + PQerrorMessage(conn));
        PQclear(started);
        // The text is sent in pieces of 1 MiB; a 2.5 MiB table goes as 1, 1 and 0.5 MiB.
        for (std::size_t at = 0; at < text.size(); at += 1u << 20) {
            const std::size_t n = std::min<std::size_t>(1u << 20, text.size() - at);
            if (PQputCopyData(conn, text.data() + at, static_cast<int>(n)) != 1)
                fail("COPY data failed");
        }
        if (PQputCopyEnd(conn, nullptr) != 1)
            fail("COPY end failed");
        // PQgetResult is read until it returns null, because the connection accepts no new command
        // before all results are consumed.
        while (PGresult* r = PQgetResult(conn)) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK)
                fail(std::string("COPY: ") + PQerrorMessage(conn));
            PQclear(r);
        }
    }
    exec(conn, "COMMIT");
}

// 32 clients each raise a counter of their own in one batch after another.
class Writers {
public:
    // The constructor returns only after every thread has finished its setup, so timing starts
    // with all writers logged on and their rows in place.
    Writers(const std::string& server, int clients) {
        for (int c = 0; c < clients; ++c)
            threads_.emplace_back([this, server, c] { run(server, c); });
        while (ready_ < static_cast<int>(threads_.size()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Threads check stop_ only between batches, so join waits for each thread's batch in flight to
    // finish.
    ~Writers() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    long batches() const { return batches_; }
    int errors() const { return errors_; }

private:
    // Setup logs on, adds this client's option row and sends it; if any step fails, rs stays null,
    // and the thread counts one error and ends without writing.
    void run(const std::string& server, int c) {
        auto made = CreateObject(kBusinessRulesProgID, server);
        std::string dsn = "Bench", user = "admin", pw = "secret", table = "Options";
        RecordsetPtr rec;
        RecordsetPtr rs;
        if (made.ok() && made.value()->ValidLogon(dsn, user, pw, rec).ok()) {
            auto got = made.value()->GetTable(dsn, table);
            if (got.ok()) {
                rs = got.value();
                rs->AddNew();
                rs->Fields("Item").SetValue(Value("Writer " + std::to_string(c)));
                rs->Fields("Category").SetValue(Value("Bench"));
                rs->Fields("Value").SetValue(Value("0"));
                rs->Update();
                rs->SetFilter(1);
                if (!made.value()->UpdateRS(dsn, rs, table).ok())
                    rs = nullptr;
            }
        }
        // ready_ is raised on failure too, so the constructor never waits for a thread that gave
        // up.
        ++ready_;
        if (!rs) {
            ++errors_;
            return;
        }
        // Each batch finds the client's own row, sets its value to the batch number and sends only
        // the changed rows, marked by SetFilter(1); only the first failure is printed.
        for (int n = 1; !stop_; ++n) {
            rs->SetFilter(0);
            rs->MoveFirst();
            rs->Find("Item = 'Writer " + std::to_string(c) + "'");
            rs->Fields("Value").SetValue(Value(std::to_string(n)));
            rs->Update();
            rs->SetFilter(1);
            auto sent = made.value()->UpdateRS(dsn, rs, table);
            if (sent.ok())
                ++batches_;
            else if (++errors_ == 1)
                std::fprintf(stderr, "bench: a batch failed: %s\n",
                             sent.error().description.c_str());
        }
    }
    // The counters are atomic because the writer threads update them while main reads them.
    std::vector<std::thread> threads_;
    std::atomic<int> ready_{0}, errors_{0};
    std::atomic<long> batches_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace

// Measures copying a data source from SQLite to PostgreSQL against a raw COPY of the same rows,
// then backups while clients write against idle backups.
int main() {
    const int kEvents = envInt("KEST_BENCH_EVENTS", 1000000);
    // Users are one hundredth of the events, at least 10: 10^6 events give 10^4 users and 500 give
    // 10.
    const int kUsers = std::max(10, kEvents / 100);
    const int kClients = envInt("KEST_BENCH_CLIENTS", 32);

    test::PostgresServer server;
    if (!server.started())
        fail("cannot start PostgreSQL (" + std::string(KEST_PG_SERVER_SCRIPT) + ")");
    test::TempDir folder;
    const auto dataDir = folder.path();
    const auto file = makeDataSource(dataDir);
    fillEvents(file, kEvents);
    fillUsers(file, kUsers);
    // A second data source, Central, is created in the same folder on the PostgreSQL schema
    // central as the copy's target.
    InitOptions init{dataDir, "Central", "admin", "secret", false};
    DataSourceConfig pg;
    pg.host = "127.0.0.1";
    pg.port = server.port();
    pg.user = "kest";
    pg.dbname = "postgres";
    pg.schema = "central";
    init.postgres = pg;
    if (Status made = initDataSource(init); !made.ok())
        fail("init: " + made.error().description);

    {
        // The static_cast relies on Central being configured for PostgreSQL just above.
        auto db =
            check(openStorage(dataDir, check(findDataSource(dataDir, "Central"), "dsn"), false),
                  "connect");
        PGconn* raw = static_cast<PostgresConnection*>(db.get())->handle();
        // replace = true lets every round overwrite the previous copy; the result must be verified
        // and must hold at least every event and user.
        auto copy = [&] {
            auto r = check(
                copyDataSource(dataDir, "Bench", "Central", {.replace = true, .progress = nullptr}),
                "copy");
            if (!r.verified() || r.records < kEvents + kUsers)
                fail("the copy was not verified");
        };
        // One copy runs before timing so the PostgreSQL tables hold the rows that copyOut dumps
        // for the baseline.
        copy();
        const std::vector<std::pair<std::string, std::string>> rows{
            {"central.events", copyOut(raw, "central.events")},
            {"central.users", copyOut(raw, "central.users")}};
        std::vector<double> base, subject;
        // Baseline and copy alternate over three rounds.
        for (int round = 0; round < 3; ++round) {
            base.push_back(seconds([&] { copyIn(raw, rows); }));
            subject.push_back(seconds(copy));
        }
        report("CopyToPostgres", median(subject), median(base), 2);
    }

    // The embedded data source served by kestlogon serve, backed up idle
    // and then while the clients write.
    test::ServeProcess serve(dataDir, "127.0.0.1:0", {}, dataDir / "serve.err");
    // A port of 0 or less means the serve process did not come up.
    if (serve.port() <= 0)
        fail("cannot start kestlogon serve");
    int taken = 0;
    // Each backup goes to a new numbered file and is removed after it is verified, so rounds never
    // find an earlier file.
    auto backup = [&] {
        // Appended: GCC 12 at -O3 warns falsely about "b" + a string.
        std::string name = std::to_string(++taken);
        name += ".backup";
        const auto to = dataDir / name;
        auto r = check(backupDataSource(dataDir, "Bench", to, {}), "backup");
        if (!r.verified())
            fail("the backup was not verified");
        std::filesystem::remove(to);
    };
    std::vector<double> idle;
    for (int round = 0; round < 3; ++round)
        idle.push_back(seconds(backup));
    // From here on the writers run until the destructor at the end of main stops them.
    Writers writers(serve.server(), kClients);
    const long before = writers.batches();
    // The writers' rate with no backup running, over about 3 s, is the reference for the rate
    // during backups.
    const double quietSeconds =
        seconds([] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    const long quiet = writers.batches() - before;
    std::vector<double> busy;
    long during = 0;
    double busySeconds = 0;
    // Only batches finished while a backup runs are counted, divided by the total backup time.
    for (int round = 0; round < 3; ++round) {
        const long start = writers.batches();
        busy.push_back(seconds(backup));
        during += writers.batches() - start;
        busySeconds += busy.back();
    }
    report("BackupWhileServing", median(busy), median(idle), 2);
    // If 300 batches finish during 1.5 s of backups and 750 during the 3 quiet seconds, the ratio
    // is 200 / 250 = 0.8.
    const double rate =
        (static_cast<double>(during) / busySeconds) / (static_cast<double>(quiet) / quietSeconds);
    std::printf(
        "BackupWritersRate: ratio %.2f (goal >= 0.5)  [%.0f vs %.0f batches/s, %d refused]\n", rate,
        static_cast<double>(during) / busySeconds, static_cast<double>(quiet) / quietSeconds,
        writers.errors());
    return 0;
}
