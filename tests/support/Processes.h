#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace kest::test {

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::filesystem::path& file);
// Runs tests/pg/pg-server `command` on `dir`; true when it succeeds.
bool pgServer(const std::string& command, const std::string& dir);

// The health service on 127.0.0.1:`port` to a client made from health.proto
// alone: Check's status (-1: failed); whether Watch tells `status` in time.
constexpr int kServing = 1, kNotServing = 2;
int healthCheck(int port);
bool healthTurns(int port, int status, std::chrono::seconds limit = std::chrono::seconds(5));

// Runs the kestlogon tool to its end with `input` on standard input; its
// output goes through files in `scratch`.
ToolRun runTool(const TempDir& scratch, std::vector<std::string> args, const std::string& input);

// `kestlogon serve` in the background, killed when the object goes; the port
// is read from its "listening on" line. `listen` may name a fixed port, to
// start a server again where its clients expect it.
class ServeProcess {
public:
    // `errors`, when given, receives its standard error.
    explicit ServeProcess(const std::filesystem::path& dataDir,
                          const std::string& listen = "127.0.0.1:0",
                          const std::vector<std::string>& extra = {},
                          const std::filesystem::path& errors = {});
    ~ServeProcess() { (void)stop(SIGKILL); }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    // Signals the process and returns how it ended (128 + signal when killed).
    int stop(int signal);

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A PostgreSQL server of its own (tests/pg/pg-server) in a temporary
// folder, stopped and removed when the object goes. started() is false when
// it could not start.
class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool started() const { return !port_.empty(); }
    const std::string& port() const { return port_; }
    // Stops it, keeping its data, and starts it again on its port.
    bool halt() { return pgServer("halt", dir_); }
    bool restart() { return pgServer("restart", dir_); }

private:
    TempDir folder_;
    std::string dir_;
    std::string port_;
};

}  // namespace kest::test
