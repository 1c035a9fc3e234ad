#include "service/HealthProbe.h"

#include <set>
#include <utility>

#include "service/DataSources.h"
#include "service/Password.h"
#include "service/PostgresConnection.h"
#include "service/Storage.h"

namespace kest {

namespace {

// Whether the database of an SQLite entry answers. Opened afresh every
// time: a connection held open would go on reading a file that has been
// removed or replaced, while the service, opening it again, could not.
Status sqliteAnswers(const std::filesystem::path& dataDir, const DataSourceConfig& config) {
    KEST_ASSIGN_OR_RETURN(auto db, openStorage(dataDir, config, false));
    return db->query("SELECT COUNT(*) FROM sqlite_master", {}, [](const RowView&) {});
}

}  // namespace

HealthProbe::HealthProbe(std::filesystem::path dataDir, std::chrono::milliseconds every,
                         Report report)
    : dataDir_(std::move(dataDir)), every_(every), report_(std::move(report)) {}

void HealthProbe::start() {
    check();
    if (every_.count() <= 0 || thread_.joinable())
        return;
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, every_, [this] { return stopping_; })) {
            lock.unlock();
            check();
            lock.lock();
        }
    });
}

void HealthProbe::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void HealthProbe::check() {
    const std::string why = round();
    if (reported_ && serving_ == why.empty())
        return;
    reported_ = true;
    serving_ = why.empty();
    report_(serving_, why);
}

Status HealthProbe::ask(const DataSourceConfig& config, std::set<std::string>& kept) {
    // A data source without its key cannot be opened by the service either.
    KEST_TRY(loadKeyFile(resolvePath(dataDir_, config.keyFile)));
    if (config.driver != "postgresql")
        return sqliteAnswers(dataDir_, config);
    auto section = dataSourceSection(config);
    const std::string id = section.ok() ? section.value() : config.name;
    kept.insert(id);
    std::unique_ptr<PostgresConnection>& db = connections_[id];
    if (!db) {
        KEST_ASSIGN_OR_RETURN(PostgresParams params, postgresParams(dataDir_, config));
        params.timeoutSeconds = kTimeoutSeconds;
        auto fresh = std::make_unique<PostgresConnection>(std::move(params));
        KEST_TRY(fresh->connect(false));
        db = std::move(fresh);
    }
    Status answered = db->ping(std::chrono::seconds(kTimeoutSeconds));
    if (!answered.ok())
        db.reset();
    return answered;
}

std::string HealthProbe::round() {
    auto sources = loadDataSources(dataDir_);
    if (!sources.ok())
        return sources.error().description;
    if (sources.value().empty())
        return "datasources.conf names no data source";
    std::set<std::string> kept;
    std::string why;
    for (const DataSourceConfig& c : sources.value()) {
        Status answered = ask(c, kept);
        if (!answered.ok() && why.empty())
            why = "the data source " + c.name + " does not answer: " + answered.error().description;
    }
    // Entries that went from the file, or changed, keep no connection.
    std::erase_if(connections_, [&](const auto& entry) { return !kept.contains(entry.first); });
    return why;
}

}  // namespace kest
