/*
 * Starts outside processes for the tests and talks to them: the kestlogon tool run to its end, a
 * kestlogon server in the background, a PostgreSQL server of its own through its script, and the
 * gRPC health service. Processes start through posix_spawn, with file actions that redirect their
 * standard streams. waitFor reaps each one and reports a death by signal as 128 + signal.
 */
#include "support/Processes.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "health.grpc.pb.h"

// posix_spawn passes this environment on, so children see the variables of the test run.
extern char** environ;

namespace kest::test {

namespace health = grpc::health::v1;

namespace {

// Starts the program args[0] with `actions`, which it then destroys; the
// process id, or -1 when it could not start.
pid_t spawn(std::vector<std::string> args, posix_spawn_file_actions_t& actions) {
    // The pointers point into `args`, which is taken by value, so they stay valid through
    // posix_spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number and does not set errno; any nonzero result means the
    // child did not start, and pid is reset in case it was written.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    // The actions are destroyed here whether or not the spawn succeeded, so callers must not use
    // them again.
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A health stub for a call on `context` given up after `limit`.
auto healthStub(int port, grpc::ClientContext& context, std::chrono::seconds limit) {
    // The deadline is set on the context, so the caller must make the call with this same context.
    context.set_deadline(std::chrono::system_clock::now() + limit);
    const auto address = "127.0.0.1:" + std::to_string(port);
    return health::Health::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

// How a process ended: its exit code, or 128 + the signal that killed it.
int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by SIGKILL (9) gives 137, and one that exits with 3 gives 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

bool pgServer(const std::string& command, const std::string& dir) {
    const std::string line =
        std::string(KEST_PG_SERVER_SCRIPT) + " " + command + " " + dir + " > /dev/null";
    // The script's output is discarded; only its exit status counts.
    return std::system(line.c_str()) == 0;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ToolRun runTool(const TempDir& scratch, std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), KESTLOGON_BINARY);
    const auto in = scratch.path() / "stdin";
    const auto out = scratch.path() / "stdout";
    const auto err = scratch.path() / "stderr";
    // The input is written to a file first and opened as fd 0, so the tool reads it up to end of
    // file without a pipe.
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = spawn(args, actions);
    // When the spawn fails the exit code is -1, and the output files are still read.
    return {pid > 0 ? waitFor(pid) : -1, readFile(out), readFile(err)};
}

ServeProcess::ServeProcess(const std::filesystem::path& dataDir, const std::string& listen,
                           const std::vector<std::string>& extra,
                           const std::filesystem::path& errors) {
    int fds[2];
    if (pipe(fds) != 0)
        return;
    std::vector<std::string> args = {KESTLOGON_BINARY, "serve",    "--data-dir",
                                     dataDir.string(), "--listen", listen};
    // KEST_TEST_KESTLOGON serves with another build, an optimized one in CI.
    if (const char* other = std::getenv("KEST_TEST_KESTLOGON"); other && *other)
        args[0] = other;
    args.insert(args.end(), extra.begin(), extra.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the read end is closed in the
    // child, so only the parent reads it.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (!errors.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    pid_ = spawn(args, actions);
    // The parent closes its own write end, so a read sees end of file once the child closes its
    // output or exits.
    close(fds[1]);
    // The first line, given up when 20 s pass without a character.
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    // Reads one byte at a time up to a newline; it stops when 20 s pass with no data, at end of
    // file, or when the spawn failed.
    while (pid_ > 0 && poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    if (line.rfind("listening on ", 0) == 0)
        port_ = std::atoi(line.c_str() + line.rfind(':') + 1);
}

int ServeProcess::stop(int signal) {
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    // pid_ is set to -1 before the wait, so a second stop, or the destructor, returns -1 and sends
    // no second signal.
    return waitFor(std::exchange(pid_, -1));
}

PostgresServer::PostgresServer() {
    // Run as root, the server runs as the package's user, which must reach
    // its folder.
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
    dir_ = (folder_.path() / "pg").string();
    if (!pgServer("start", dir_))
        return;
    port_ = readFile(dir_ + "/port");
    // Trailing newlines and spaces from the port file are removed; an empty port_ makes started()
    // false.
    port_.erase(port_.find_last_not_of("\n ") + 1);
}

PostgresServer::~PostgresServer() {
    (void)pgServer("stop", dir_);
}

int healthCheck(int port) {
    grpc::ClientContext context;
    health::HealthCheckResponse response;
    const auto stub = healthStub(port, context, std::chrono::seconds(5));
    // -1 when the call fails or times out; otherwise the status number, where kServing is 1.
    return stub->Check(&context, {}, &response).ok() ? response.status() : -1;
}

bool healthTurns(int port, int status, std::chrono::seconds limit) {
    grpc::ClientContext context;
    const auto stub = healthStub(port, context, limit);
    auto watch = stub->Watch(&context, {});
    health::HealthCheckResponse response;
    // Reads updates until one carries `status`, or until the stream ends, for example at the
    // deadline.
    while (watch->Read(&response) && response.status() != status) {
    }
    // Cancelling ends the still-open stream, so Finish returns at once.
    context.TryCancel();
    (void)watch->Finish();
    // After a failed read the response keeps the last status received, so the result is false
    // unless the wanted status arrived.
    return response.status() == status;
}

}  // namespace kest::test
