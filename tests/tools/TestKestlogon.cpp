// The kestlogon tool, run as a child process the way an administrator runs it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>

#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Schema.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace kest {
namespace {

using test::ToolRun;

// A failed call ends with 1 and "error <number>: <description>".
void expectError(const ToolRun& r, int32_t number) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("error " + std::to_string(number) + ": ", 0), 0u) << r.err;
}

class KestlogonTool : public ::testing::Test {
protected:
    ToolRun tool(std::vector<std::string> args, const std::string& input = "secret\n") {
        return test::runTool(scratch_, std::move(args), input);
    }
    // kestlogon <command> --data-dir <the test's folder> <args...>
    ToolRun here(const std::string& command, std::vector<std::string> args,
                 const std::string& input = "secret\n") {
        args.insert(args.begin(), {command, "--data-dir", data_.path().string()});
        return tool(args, input);
    }
    void init() {
        const ToolRun r = here("init", {"--dsn", "Demo", "--admin", "admin"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // A call as admin on Demo, in process or on `server`.
    ToolRun call(std::vector<std::string> rest, const std::string& password = "secret\n",
                 const std::string& server = "") {
        rest.insert(rest.begin(), {"--dsn", "Demo", "--user", "admin"});
        if (server.empty())
            return here("call", rest, password);
        rest.insert(rest.begin(), {"call", "--server", server});
        return tool(rest, password);
    }

    test::TempDir scratch_;
    test::TempDir data_;
};

TEST_F(KestlogonTool, InitReadsThePasswordFromStandardInputAndMigrateKeepsWhatIsCurrent) {
    init();  // migrate reads the database it made
    // The same name again is refused; without a password nothing is created.
    EXPECT_NE(here("init", {"--dsn", "Demo", "--admin", "a"}).exitCode, 0);
    EXPECT_EQ(here("init", {"--dsn", "Other", "--admin", "a"}, "").exitCode, 1);
    EXPECT_FALSE(findDataSource(data_.path(), "Other").ok());
    const ToolRun current = here("migrate", {"--dsn", "demo"});
    EXPECT_EQ(current.exitCode, 0) << current.err;
    EXPECT_NE(current.out.find("schema version " + std::to_string(kSchemaVersion) + " already"),
              std::string::npos)
        << current.out;
    expectError(here("migrate", {"--dsn", "Nowhere"}), err::kUnknownDataSource);
}

TEST_F(KestlogonTool, UsageErrorsExitWithTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"init", "--dsn", "X"},
             {"call", "--dsn", "Demo"},
             {"call", "--dsn", "Demo", "--user", "admin", "GetTable"},
             {"call", "--dsn", "Demo", "--user", "admin", "Explode"},
             {"serve", "--tls-cert", "c.pem"},
             {"init", "--password", "secret"},
             {"migrate"},
             // PostgreSQL settings without a database to apply them to.
             {"init", "--dsn", "P", "--admin", "a", "--pg-host", "db"},
             {"copy", "--from", "Demo"},
             {"backup", "--dsn", "Demo", "--to", "f", "extra"},
             {"restore", "--from", "f", "--replace"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ToolRun r = tool(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
    }
}

TEST_F(KestlogonTool, CallPrintsATableAsCsvAndFailsOnAWrongPasswordOrAnUnknownTable) {
    init();
    const ToolRun r = call({"GetTable", "Users"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("UserID,Name,", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 8), "1,admin,") << r.out;
    EXPECT_EQ(call({"Version"}).out, std::to_string(KEST_VERSION_MAJOR) + "." +
                                         std::to_string(KEST_VERSION_MINOR) + "." +
                                         std::to_string(KEST_VERSION_PATCH) + "\n");
    EXPECT_EQ(call({"ValidLogon"}).out, "-1\n");
    const ToolRun refused = call({"GetTable", "Users"}, "not the password\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_NE(refused.err.find("logon refused"), std::string::npos) << refused.err;
    expectError(call({"GetTable", "Nope'; --"}), err::kUnknownTable);
}

// As the README has it: a backup while the service serves, restored into
// another data source whose administrator then logs on with the old password.
TEST_F(KestlogonTool, BackupWhileServingRestoresIntoAnotherDataSource) {
    init();
    ASSERT_EQ(here("init", {"--dsn", "Copy", "--admin", "admin"}, "other\n").exitCode, 0);
    test::ServeProcess serve(data_.path());
    const auto file = (scratch_.path() / "demo.backup").string();
    const ToolRun backup = here("backup", {"--dsn", "Demo", "--to", file});
    ASSERT_EQ(backup.exitCode, 0) << backup.err;
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));
    const ToolRun restore = here("restore", {"--from", file, "--dsn", "Copy"});
    ASSERT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_NE(restore.out.find("\nUsers "), std::string::npos) << restore.out;
    EXPECT_NE(restore.out.find("records/s), verified\n"), std::string::npos) << restore.out;
    EXPECT_EQ(here("call", {"--dsn", "Copy", "--user", "admin", "ValidLogon"}).out, "-1\n");
    EXPECT_NE(tool({"--help"}).out.find("kestlogon restore"), std::string::npos);
}

// For log collectors: each event the server records is one JSON line on its
// standard error. Under systemd's Type=notify: READY=1 once the port answers
// and the data source has been asked, STOPPING=1 when told to end.
TEST_F(KestlogonTool, ServeWritesEventsAsJsonLinesAndTellsSystemdWhenItIsReadyAndStops) {
    init();
    const auto errors = scratch_.path() / "serve.err", where = scratch_.path() / "notify";
    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    where.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", where.c_str(), 1);
    test::ServeProcess serve(data_.path(), "127.0.0.1:0", {}, errors);
    unsetenv("NOTIFY_SOCKET");
    std::string told;  // the messages, a line each
    auto hear = [&, p = pollfd{notify, POLLIN, 0}](const char* what) mutable {
        for (char m[4096]; told.find(what) == std::string::npos && poll(&p, 1, 5000) > 0;)
            told.append(m, std::max<ssize_t>(0, recv(notify, m, sizeof m, 0))) += "\n";
        return told.find(what) != std::string::npos;
    };
    ASSERT_TRUE(hear("READY=1")) << told;
    EXPECT_EQ(test::healthCheck(serve.port()), test::kServing);
    EXPECT_LT(told.find("STATUS=serving"), told.find("READY=1")) << told;
    EXPECT_EQ(call({"GetUniqueID", "UserID"}, "secret\n", serve.server()).exitCode, 0);
    EXPECT_EQ(call({"GetUniqueID", "UserID"}, "wrong\n", serve.server()).exitCode, 1);
    EXPECT_EQ(serve.stop(SIGTERM), 0);
    EXPECT_TRUE(hear("STOPPING=1")) << told;
    close(notify);
    const std::string lines = test::readFile(errors);
    for (const char* event :
         {R"("code":1,"type":"Logon","text":")", R"("code":2,"type":"Logon failed","text":")"})
        EXPECT_NE(lines.find(event), std::string::npos) << lines;
    EXPECT_NE(lines.find("\n{\"event\":"), std::string::npos) << lines;
}

// A throwaway certificate for 127.0.0.1; the client trusts what
// $KESTLOGON_TLS_CA names, and nothing else.
TEST_F(KestlogonTool, ServesOverTlsRefusesAnUntrustedCertificateAndEndsWhenTerminated) {
    init();
    const auto dir = scratch_.path();
    const std::string certificates =
        "cd " + dir.string() +
        " && for stem in server stranger; do openssl req -x509 -newkey rsa:2048 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout $stem.key "
        "-out $stem.pem || exit 1; done > /dev/null 2>&1";
    ASSERT_EQ(std::system(certificates.c_str()), 0);
    // Each refusal names its real cause: a key others may read (refused as
    // key files are), a key of another certificate.
    std::filesystem::permissions(dir / "stranger.key", std::filesystem::perms(0640));
    for (const auto& [key, cause] :
         {std::pair{"stranger.key", "chmod 600"}, std::pair{"server.key", "does not belong"}}) {
        const ToolRun refused =
            here("serve", {"--listen", "127.0.0.1:0", "--tls-cert", (dir / "stranger.pem").string(),
                           "--tls-key", (dir / key).string()});
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_NE(refused.err.find(cause), std::string::npos) << refused.err;
    }
    test::ServeProcess serve(
        data_.path(), "127.0.0.1:0",
        {"--tls-cert", (dir / "server.pem").string(), "--tls-key", (dir / "server.key").string()});
    ASSERT_GT(serve.port(), 0);
    auto aCall = [&] { return call({"GetUniqueID", "UserID"}, "secret\n", serve.server()); };

    setenv("KESTLOGON_TLS_CA", (dir / "server.pem").c_str(), 1);
    const ToolRun trusted = aCall();
    EXPECT_EQ(trusted.exitCode, 0) << trusted.err;
    setenv("KESTLOGON_TLS_CA", (dir / "stranger.pem").c_str(), 1);
    const ToolRun untrusted = aCall();
    EXPECT_EQ(untrusted.exitCode, 1) << untrusted.err;
    EXPECT_NE(untrusted.err.find("KESTLOGON_TLS_CA"), std::string::npos) << untrusted.err;
    setenv("KESTLOGON_TLS_CA", (dir / "missing.pem").c_str(), 1);
    const ToolRun missing = aCall();
    EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;

    // A client that does not speak TLS gets nowhere either; the server ends
    // cleanly when told to.
    unsetenv("KESTLOGON_TLS_CA");
    expectError(aCall(), err::kUnreachable);
    EXPECT_EQ(serve.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace kest
