// The kestlogon tool, run as a child process the way an administrator runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "remote/ObjectFactory.h"
#include "service/Connection.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Provisioning.h"
#include "service/TicketCache.h"
#include "support/Processes.h"
#include "support/TempDir.h"

extern char** environ;

namespace kest {
namespace {

using test::runTool;
using test::ServeProcess;
using test::ToolRun;

class KestlogonTool : public ::testing::Test {
protected:
    ToolRun tool(std::vector<std::string> args, const std::string& input = "") {
        return runTool(scratch_, std::move(args), input);
    }
    void init(const std::string& dsn = "Demo") {
        const ToolRun r =
            tool({"init", "--data-dir", data_.path().string(), "--dsn", dsn, "--admin", "admin"},
                 "secret\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::vector<std::string> call(std::vector<std::string> rest) {
        std::vector<std::string> args = {
            "call", "--data-dir", data_.path().string(), "--dsn", "Demo", "--user", "admin"};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    std::filesystem::path databaseFile() const {
        auto config = findDataSource(data_.path(), "Demo");
        EXPECT_TRUE(config.ok());
        return resolvePath(data_.path(), config.value().database);
    }

    test::TempDir scratch_;
    test::TempDir data_;
};

TEST_F(KestlogonTool, InitReadsThePasswordFromStandardInputAndRefusesAnExistingName) {
    init();
    EXPECT_TRUE(findDataSource(data_.path(), "Demo").ok());
    EXPECT_TRUE(std::filesystem::exists(databaseFile()));
    // The same name again is refused; without a password nothing is created.
    EXPECT_NE(tool({"init", "--data-dir", data_.path().string(), "--dsn", "Demo", "--admin", "a"},
                   "secret\n")
                  .exitCode,
              0);
    const ToolRun empty =
        tool({"init", "--data-dir", data_.path().string(), "--dsn", "Other", "--admin", "a"}, "");
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_FALSE(findDataSource(data_.path(), "Other").ok());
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
             {"init", "--password", "secret"}}) {
        const ToolRun r = tool(args);
        EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("usage"), std::string::npos);
    }
}

TEST_F(KestlogonTool, CallPrintsATableAsCsvWithAHeader) {
    init();
    const ToolRun r = tool(call({"GetTable", "Users"}), "secret\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header, first;
    std::getline(lines, header);
    std::getline(lines, first);
    EXPECT_EQ(header.rfind("UserID,Name,", 0), 0u) << header;
    EXPECT_EQ(first.rfind("1,admin,", 0), 0u) << first;

    const ToolRun version = tool(call({"Version"}), "secret\n");
    EXPECT_EQ(version.out, std::to_string(KEST_VERSION_MAJOR) + "." +
                               std::to_string(KEST_VERSION_MINOR) + "." +
                               std::to_string(KEST_VERSION_PATCH) + "\n");
    EXPECT_EQ(tool(call({"ValidLogon"}), "secret\n").out, "-1\n");
}

TEST_F(KestlogonTool, CallWithAWrongPasswordOrAnUnknownTableFails) {
    init();
    const ToolRun r = tool(call({"GetTable", "Users"}), "not the password\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("logon refused"), std::string::npos) << r.err;

    const ToolRun unknown = tool(call({"GetTable", "Nope'; --"}), "secret\n");
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err.rfind("error " + std::to_string(err::kUnknownTable) + ": ", 0), 0u)
        << unknown.err;
}

TEST_F(KestlogonTool, ServesOverTheNetworkUntilTerminated) {
    init();
    ServeProcess serve(data_.path());
    ASSERT_GT(serve.port(), 0);
    const ToolRun r = tool({"call", "--server", serve.server(), "--dsn", "Demo", "--user", "admin",
                            "GetUniqueID", "UserID"},
                           "secret\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(std::stoi(r.out), 1);
    EXPECT_EQ(serve.stop(SIGTERM), 0);

    const ToolRun gone =
        tool({"call", "--server", serve.server(), "--dsn", "Demo", "--user", "admin", "Version"},
             "secret\n");
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.err.rfind("error " + std::to_string(err::kUnreachable) + ": ", 0), 0u)
        << gone.err;
}

TEST_F(KestlogonTool, MigrateKeepsACurrentDataSourceAndRefusesUnknownOnes) {
    init();
    const ToolRun current = tool({"migrate", "--data-dir", data_.path().string(), "--dsn", "demo"});
    EXPECT_EQ(current.exitCode, 0) << current.err;
    EXPECT_NE(current.out.find("schema version 1 already"), std::string::npos) << current.out;
    const ToolRun unknown =
        tool({"migrate", "--data-dir", data_.path().string(), "--dsn", "Nowhere"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.err.rfind("error " + std::to_string(err::kUnknownDataSource), 0), 0u);
    EXPECT_EQ(tool({"migrate", "--data-dir", data_.path().string()}).exitCode, 2);
    // PostgreSQL settings without a database to apply them to are a usage error.
    EXPECT_EQ(tool({"init", "--data-dir", data_.path().string(), "--dsn", "P", "--admin", "a",
                    "--pg-host", "db"},
                   "secret\n")
                  .exitCode,
              2);
}

// A throwaway certificate for 127.0.0.1; the client trusts what
// $KESTLOGON_TLS_CA names, and nothing else.
TEST_F(KestlogonTool, TlsEndToEndAndAnUntrustedCertificateIsRefused) {
    init();
    const auto dir = scratch_.path();
    auto makeCertificate = [&](const std::string& stem) {
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
            (dir / (stem + ".key")).string() + " -out " + (dir / (stem + ".pem")).string() +
            " > /dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    ASSERT_TRUE(makeCertificate("server"));
    ASSERT_TRUE(makeCertificate("stranger"));
    test::ServeProcess serve(
        data_.path(), "127.0.0.1:0",
        {"--tls-cert", (dir / "server.pem").string(), "--tls-key", (dir / "server.key").string()});
    ASSERT_GT(serve.port(), 0);
    auto version = [&] {
        return tool({"call", "--server", serve.server(), "--dsn", "Demo", "--user", "admin",
                     "GetUniqueID", "UserID"},
                    "secret\n");
    };

    setenv("KESTLOGON_TLS_CA", (dir / "server.pem").c_str(), 1);
    const ToolRun trusted = version();
    EXPECT_EQ(trusted.exitCode, 0) << trusted.err;
    // The program's own way in: the object factory, then a logon and a table.
    TicketCache::instance().clear();
    auto bo = CreateObject(kBusinessRulesProgID, serve.server());
    ASSERT_TRUE(bo.ok()) << bo.error().description;
    std::string dsn = "Demo", user = "admin", password = "secret", table = "Users";
    RecordsetPtr record;
    auto logon = bo.value()->ValidLogon(dsn, user, password, record);
    ASSERT_TRUE(logon.ok()) << logon.error().description;
    EXPECT_EQ(logon.value(), -1);
    EXPECT_TRUE(bo.value()->GetTable(dsn, table).ok());

    setenv("KESTLOGON_TLS_CA", (dir / "stranger.pem").c_str(), 1);
    const ToolRun untrusted = version();
    EXPECT_EQ(untrusted.exitCode, 1) << untrusted.err;
    EXPECT_NE(untrusted.err.find("TLS"), std::string::npos) << untrusted.err;
    TicketCache::instance().clear();
    auto refused = CreateObject(kBusinessRulesProgID, serve.server());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().description.find("KESTLOGON_TLS_CA"), std::string::npos)
        << refused.error().description;

    // A client that does not speak TLS gets nowhere either.
    unsetenv("KESTLOGON_TLS_CA");
    const ToolRun plain = version();
    EXPECT_EQ(plain.exitCode, 1) << plain.err;
    EXPECT_EQ(plain.err.rfind("error " + std::to_string(err::kUnreachable) + ": ", 0), 0u)
        << plain.err;
}

}  // namespace
}  // namespace kest
