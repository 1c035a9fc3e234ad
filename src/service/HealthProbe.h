#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "DataSources.h"
#include "PostgresConnection.h"

namespace kest {

// Asks every data source of a data folder, over and over, whether it
// answers: what a load balancer needs to know before it sends anybody to
// this instance. Each data source is asked on a connection of the probe's
// own, never one of the service's, so that a slow or dead database holds no
// caller's connection and a busy service never delays the answer; a
// PostgreSQL connection gives up after a few seconds, however the server or
// the network fails. datasources.conf is read again every round: a data
// source added, changed or one the file can no longer be read for counts at
// once.
class HealthProbe {
public:
    // Seconds a PostgreSQL connect or statement of the probe may take.
    static constexpr int kTimeoutSeconds = 3;

    // `serving` is true when every data source answered; `why` names the
    // first that did not, and what it said (files of this server: for its
    // log only).
    using Report = std::function<void(bool serving, const std::string& why)>;

    HealthProbe(std::filesystem::path dataDir, std::chrono::milliseconds every, Report report);
    ~HealthProbe() { stop(); }
    HealthProbe(const HealthProbe&) = delete;
    HealthProbe& operator=(const HealthProbe&) = delete;

    // Asks once and reports, then goes on every `every` on a thread of its
    // own until stop(); no thread when `every` is zero.
    void start();
    void stop();

private:
    // One round: the first data source that does not answer, and why; empty
    // when all do.
    std::string round();
    // Whether one data source answers; a PostgreSQL one's connection is kept
    // under a name put in `kept`.
    Status ask(const DataSourceConfig& config, std::set<std::string>& kept);
    void check();

    std::filesystem::path dataDir_;
    std::chrono::milliseconds every_;
    Report report_;
    // By the whole of their section: an entry that changes gets a new one.
    std::map<std::string, std::unique_ptr<PostgresConnection>> connections_;
    bool reported_ = false, serving_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // GUARDED_BY(mutex_)
    std::thread thread_;
};

}  // namespace kest
