// Figures of the foundation, each a ratio against a baseline measured in the
// same process with the same data, so that the machine's drift cancels out.
// Subject and baseline run in turns and the median of each is compared.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "BenchSupport.h"
#include "data/BenchData.h"
#include "recordset/Value.h"
#include "remote/ObjectFactory.h"
#include "remote/RemoteServer.h"
#include "service/BusinessRules.h"
#include "service/Connection.h"
#include "service/LocalBusinessRules.h"
#include "service/Provisioning.h"
#include "service/Schema.h"
#include "service/ServiceCore.h"

namespace {

using kest::bench::check;
using kest::bench::deleteEventsWithSqlite;
using kest::bench::fail;
using kest::bench::fillEvents;
using kest::bench::median;
using kest::bench::readEventsWithSqlite;
using kest::bench::report;
using kest::bench::seconds;

}  // namespace

// Measures three service operations against plain SQLite baselines on one throwaway data source:
// reading the Events table in process and through a loopback server, sending 10^4 deletions with
// UpdateRS, and purging old events while another thread keeps calling the service. The data source
// is created and filled first, and both business objects log on before any timed call. Each timed
// section adds durations to vectors, and report compares their medians with a goal ratio. The
// database file found in the temporary folder is shared with the baselines, which open it directly
// with SQLite.
int main() {
    // KEST_BENCH_EVENTS sets the event count, otherwise 10^6; the count also decides which
    // identifiers the delete baseline removes further down.
    const int kEvents =
        std::getenv("KEST_BENCH_EVENTS") ? std::atoi(std::getenv("KEST_BENCH_EVENTS")) : 1000000;
    const int kDeletes = 10000;
    const int kRounds = 5;

    // The folder name carries the process id, so two runs on one machine never share a folder.
    auto dir = std::filesystem::temp_directory_path() / ("kest-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    kest::InitOptions init{dir, "Bench", "admin", "secret", false};
    check(kest::initDataSource(init), "init");
    std::filesystem::path db;
    // initDataSource chooses the file name itself, so the loop takes the .db file it finds there;
    // if there were several, the last one listed wins.
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".db")
            db = e.path();
    fillEvents(db, kEvents);

    // The local and remote objects share this one core, so both read the same data and the purge
    // below runs on it.
    auto core = kest::LocalBusinessRules::coreFor(dir);
    auto server = check(kest::RemoteServer::start(core, {}), "start server");
    kest::BusinessObjectPtr local = std::make_shared<kest::LocalBusinessRules>(core);
    kest::BusinessObjectPtr remote =
        check(kest::CreateObject(kest::kBusinessRulesProgID,
                                 "127.0.0.1:" + std::to_string(server->port())),
              "create remote object");
    // Both objects log on as the administrator; an error result ends the program through check,
    // and a refused logon (0) ends it through fail.
    for (auto& obj : {local, remote}) {
        std::string dsn = "Bench", user = "admin", pw = "secret";
        kest::RecordsetPtr rec;
        if (check(obj->ValidLogon(dsn, user, pw, rec), "logon") == 0)
            fail("logon refused");
    }

    std::string dsn = "Bench";
    std::vector<double> base, inproc, overNet;
    // Baseline, in-process and remote readings take turns within each round, so slow drift of the
    // machine touches all three series alike.
    for (int round = 0; round < kRounds; ++round) {
        base.push_back(seconds([&] { readEventsWithSqlite(db); }));
        inproc.push_back(seconds([&] {
            auto rs = check(local->GetTable(dsn, "Events"), "GetTable");
            benchmark::DoNotOptimize(rs.get());
        }));
        overNet.push_back(seconds([&] {
            auto rs = check(remote->GetTable(dsn, "Events"), "GetTable remote");
            benchmark::DoNotOptimize(rs.get());
        }));
    }
    report("GetTable(Events) in process vs sqlite3 read", median(inproc), median(base), 1.5);
    report("GetTableLoopback", median(overNet), median(base), 1.2);

    std::vector<double> upd, sql;
    std::string table = "Events";
    // Each round fetches a fresh recordset and marks its first kDeletes rows deleted, or fewer if
    // the table ends first; only the UpdateRS call that sends them is timed.
    for (int round = 0; round < kRounds; ++round) {
        auto rs = check(local->GetTable(dsn, "Events"), "GetTable");
        rs->MoveFirst();
        for (int i = 0; i < kDeletes && !rs->Eof(); ++i) {
            rs->Delete();
            rs->MoveNext();
        }
        rs->SetFilter(1);
        upd.push_back(seconds([&] {
            if (check(local->UpdateRS(dsn, rs, table), "UpdateRS") < 0)
                fail("UpdateRS refused");
        }));
        // The baseline deletes the next block of identifiers, from the far end.
        int from = kEvents - (round + 1) * kDeletes + 1;
        // With 10^6 events and 10^4 deletions, round 0 deletes ids 990001 to 1000000 and round 1
        // ids 980001 to 990000, so the rounds never delete the same block twice.
        sql.push_back(seconds([&] { deleteEventsWithSqlite(db, from, kDeletes); }));
    }
    report("UpdateRS of 10^4 deletions vs one SQL transaction", median(upd), median(sql), 1.5);

    // The retention purge of every event left, made old, against one DELETE
    // of the same rows on a copy, while an administrator keeps calling.
    auto exec = [](const std::filesystem::path& file, const std::string& statement) {
        // Opens the file read-write, waits up to 10 s while the database is locked, and ends the
        // program with the statement and SQLite's message if it fails.
        sqlite3* h = nullptr;
        sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(h, 10000);
        if (sqlite3_exec(h, statement.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(statement + ": " + sqlite3_errmsg(h));
        sqlite3_close(h);
    };
    // Every event moves 2000 days back and the retention is set to 1 day, so every remaining event
    // is past the limit when the purge runs.
    exec(db,
         "UPDATE Events SET Date = Date - 2000; INSERT INTO Options (OptionID, Item, "
         "Category, Value) VALUES (999, 'EventRetentionDays', 'Events', '1')");
    const auto copy = dir / "baseline.db";
    // The copy is made after the shift, so the single DELETE below removes the same rows the purge
    // does.
    exec(db, "VACUUM INTO '" + copy.string() + "'");
    std::atomic<bool> purging{true};
    double slowest = 0;
    int answered = 0;
    // slowest and answered are plain variables written only by this thread; main reads them only
    // after join, which orders the accesses.
    std::thread caller([&] {
        while (purging) {
            const double took =
                seconds([&] { check(local->GetUniqueID(dsn, "OptionID"), "call"); });
            slowest = std::max(slowest, took);
            ++answered;
        }
    });
    int64_t purged = 0;
    const double purge = seconds([&] { purged = check(core->purgeEvents(dsn), "purge"); });
    purging = false;
    caller.join();
    // nowDate().days - 1 is the one-day limit set above; after the 2000-day shift, every event on
    // the copy falls below it.
    const double one = seconds([&] {
        exec(copy, "DELETE FROM Events WHERE Date < " + std::to_string(kest::nowDate().days - 1));
    });
    // A purge that removed fewer than half the events would make the ratio meaningless, so the run
    // stops instead.
    if (purged < kEvents / 2)
        fail("the purge removed only " + std::to_string(purged) + " events");
    report("RetentionPurge10e6 vs one DELETE", purge, one, 2.0);
    std::printf("  %d administrator calls answered during the purge, the slowest in %.3f s\n",
                answered, slowest);

    // The server is shut down before the folder it serves is deleted; errors while removing are
    // ignored.
    server->shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
