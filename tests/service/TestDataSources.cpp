// The files of the data folder: the data sources and the key files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

#include "Failure.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Password.h"
#include "service/Storage.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace kest {
namespace {

// Sets an environment variable (unsets it when empty) for a scope.
struct ScopedEnv {
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name))
            kept_ = was;
        value.empty() ? unsetenv(name) : setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { kept_ ? setenv(name_, kept_->c_str(), 1) : unsetenv(name_); }
    const char* name_;
    std::optional<std::string> kept_;
};

using test::readFile;

DataSourceConfig sqlite(const std::string& name, const std::string& file, const std::string& key) {
    DataSourceConfig c;
    std::tie(c.name, c.driver, c.database, c.keyFile) = std::make_tuple(name, "sqlite", file, key);
    return c;
}

class DataSourcesTest : public ::testing::Test {
protected:
    void write(const std::string& text) {
        std::ofstream(dir.path() / std::string(kDataSourcesFile)) << text;
    }
    std::string read() { return readFile(dir.path() / std::string(kDataSourcesFile)); }
    test::TempDir dir;
};

// Passwords and data cross the network to a host that is not local: its
// server must then prove who it is, unless the entry chooses otherwise.
TEST_F(DataSourcesTest, ParsesEntriesFindsNamesInAnyCaseAndVerifiesADistantPostgreSQLServer) {
    write(
        "# the service's data sources\n; another comment\n\n[Demo]\n  driver = SQLite \n"
        "database=demo.db\nKeyFile = /etc/kest/demo.key\r\n"
        "[Test data.2]\ndatabase = /srv/test.db\nkeyfile = test.key\n"
        "[Far]\ndriver = postgresql\nhost = db.example.org\ndbname = d\nkeyfile = k\n"
        "sslrootcert = ca.pem\n[Near]\ndriver = postgresql\nhost = 127.0.0.1\ndbname = d\n"
        "keyfile = k\n[Chosen]\ndriver = postgresql\nhost = db.example.org\ndbname = d\n"
        "keyfile = k\nsslmode = require\n");
    auto sources = loadDataSources(dir.path());
    ASSERT_TRUE(sources.ok()) << sources.error().description;
    ASSERT_EQ(sources.value().size(), 5u);
    const DataSourceConfig &demo = sources.value()[0], &test = sources.value()[1];
    EXPECT_EQ(demo.name + "|" + demo.driver + "|" + demo.database + "|" + demo.keyFile,
              "Demo|sqlite|demo.db|/etc/kest/demo.key");
    EXPECT_EQ(test.name + "|" + test.driver, "Test data.2|sqlite") << "sqlite is the default";

    auto found = findDataSource(dir.path(), "DEMO");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().name, "Demo");
    EXPECT_EQ(resolvePath(dir.path(), found.value().database), dir.path() / "demo.db");
    EXPECT_EQ(resolvePath(dir.path(), found.value().keyFile), "/etc/kest/demo.key");
    for (const char* unknown : {"Demo2", "Dem"}) {
        auto none = findDataSource(dir.path(), unknown);
        ASSERT_EQ(failure(none), err::kUnknownDataSource);
        EXPECT_NE(none.error().description.find(unknown), std::string::npos);
    }
    const std::tuple<const char*, const char*, std::string> modes[] = {
        {"Far", "verify-full", (dir.path() / "ca.pem").string()},
        {"Near", "", ""},
        {"Chosen", "require", ""}};
    for (const auto& [name, mode, rootCert] : modes) {
        auto params = postgresParams(dir.path(), findDataSource(dir.path(), name).value());
        ASSERT_TRUE(params.ok()) << name;
        EXPECT_EQ(params.value().sslMode + "|" + params.value().sslRootCert,
                  std::string(mode) + "|" + rootCert)
            << name;
    }
    // Local is where libpq really connects: every host of a list, and PGHOST
    // (after '|') when the entry names none. "+": verified, as not local.
    for (const std::string row : {"", "+|db.test", "|/run/postgresql", "+127.db.test",
                                  "+127.0.0.1,db.test", "127.0.0.1,::1,localhost", "127.9.9.9"}) {
        const std::size_t verify = row.starts_with('+') ? 1 : 0, bar = row.find('|');
        ScopedEnv pgHost("PGHOST", bar == std::string::npos ? "" : row.substr(bar + 1));
        DataSourceConfig c;
        c.host = row.substr(verify, bar - verify);
        EXPECT_EQ(postgresParams(dir.path(), c).value().sslMode == "verify-full", verify == 1)
            << row;
    }
}

TEST_F(DataSourcesTest, MalformedFilesAreRefused) {
    const char* texts[] = {
        "database = x.db\n",                                        // before any section
        "[Demo\ndatabase = x.db\nkeyfile = x.key\n",                // unclosed header
        "[Demo]\ndatabase x.db\nkeyfile = x.key\n",                 // no '='
        "[Demo]\nkeyfile = x.key\n",                                // no database
        "[Demo]\ndatabase = x.db\n",                                // no key file
        "[Demo]\ndatabase = x.db\nkeyfile = x.key\ncolour = 3\n",   // unknown setting
        "[Demo]\ndatabase = x.db\ndatabase = y.db\nkeyfile = k\n",  // twice
        "[Demo]\ndatabase = x.db\nkeyfile = k\n[demo]\ndatabase = y\nkeyfile = k\n",
        "[a;b]\ndatabase = x.db\nkeyfile = k\n",                                 // bad name
        "[Demo]\ndatabase =\nkeyfile = k\n",                                     // empty value
        "[Demo]\ndriver = postgresql\nkeyfile = k\n",                            // no dbname
        "[Demo]\ndriver = postgresql\ndbname = d\ndatabase = x\nkeyfile = k\n",  // and a file
        "[Demo]\ndriver = oracle\ndatabase = x\nkeyfile = k\n",                  // unknown driver
        "[Demo]\ndriver = postgresql\ndbname = d\npassword = x\nkeyfile = k\n",  // a password
        "[Demo]\ndatabase = x\r.db\nkeyfile = k\n",  // what saving refuses: a line break
    };
    for (const char* text : texts) {
        write(text);
        auto sources = loadDataSources(dir.path());
        ASSERT_EQ(failure(sources), err::kStorage) << text;
        EXPECT_NE(sources.error().description.find("line"), std::string::npos);
        EXPECT_FALSE(findDataSource(dir.path(), "Demo").ok());
    }
}

TEST_F(DataSourcesTest, SaveAddsAndReplacesKeepingTheRestAndRefusesBadEntries) {
    write("# keep me\n[Old]\ndatabase = old.db\nkeyfile = old.key\n");
    ASSERT_TRUE(saveDataSource(dir.path(), sqlite("Demo", "demo.db", "demo.key")).ok());
    ASSERT_TRUE(saveDataSource(dir.path(), sqlite("demo", "other.db", "other.key")).ok());
    auto sources = loadDataSources(dir.path());
    ASSERT_TRUE(sources.ok()) << sources.error().description;
    const std::vector<DataSourceConfig>& v = sources.value();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].name + "|" + v[1].name + "|" + v[1].database, "Old|demo|other.db");
    EXPECT_NE(read().find("# keep me"), std::string::npos);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    EXPECT_EQ(failure(saveDataSource(dir.path(), sqlite("bad/name", "x.db", "x.key"))),
              err::kBadArgument);
    EXPECT_FALSE(saveDataSource(dir.path(), sqlite("Y", "y.db\n[Z]", "y.key")).ok());
    EXPECT_FALSE(saveDataSource(dir.path(), sqlite("Y", "", "y.key")).ok());
    // A file that cannot be parsed is never rewritten: its entries would be lost.
    write("[Broken\n");
    EXPECT_FALSE(saveDataSource(dir.path(), sqlite("Y", "y.db", "y.key")).ok());
    EXPECT_EQ(read(), "[Broken\n");
}

// Sets (or with nullptr unsets) an environment variable until the test ends.
struct EnvGuard {
    EnvGuard(const char* variable, const char* value) : name(variable) {
        if (const char* v = std::getenv(name))
            old = v;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~EnvGuard() { old ? setenv(name, old->c_str(), 1) : unsetenv(name); }
    const char* name;
    std::optional<std::string> old;
};

TEST(DefaultDataDir, FollowsTheEnvironment) {
    EnvGuard a("KESTLOGON_DATA_DIR", nullptr), b("XDG_DATA_HOME", nullptr),
        c("HOME", "/home/someone");
    EXPECT_EQ(defaultDataDir(), "/home/someone/.local/share/kestlogon");
    setenv("XDG_DATA_HOME", "/xdg", 1);
    EXPECT_EQ(defaultDataDir(), "/xdg/kestlogon");
    setenv("KESTLOGON_DATA_DIR", "/data/kest", 1);
    EXPECT_EQ(defaultDataDir(), "/data/kest");
}

// A cheap cost keeps the many codes of these tests quick; the derivation is
// the same at every cost.
KeyMaterial cheapKey(unsigned char fill = 7) {
    KeyMaterial key;
    key.pepper.fill(fill);
    key.opsLimit = 1;
    key.memLimit = 8192;
    return key;
}

double code(const KeyMaterial& key, std::string_view password, double moment) {
    auto c = passwordCode(key, password, Date{moment});
    EXPECT_TRUE(c.ok()) << c.error().description;
    return c.ok() ? c.value() : -1;
}

// Every password coded with a key file's pepper would be lost with it: it is
// never overwritten. Readable by others, a pepper is no secret: refused,
// naming the fix.
TEST(KeyFile, HoldsARandomPepperIsNeverOverwrittenAndMustBePrivateAndWellFormed) {
    test::TempDir dir;
    auto file = dir.path() / "sub" / "demo.key";
    auto created = createKeyFile(file);
    ASSERT_TRUE(created.ok()) << created.error().description;
    EXPECT_NE(created.value().pepper, KeyMaterial{}.pepper);
    std::string before = readFile(file);
    EXPECT_EQ(failure(createKeyFile(file)), err::kKeyFile);
    EXPECT_EQ(readFile(file), before);
    for (auto mode : {0640, 0604}) {
        std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
        auto open = loadKeyFile(file);
        ASSERT_FALSE(open.ok());
        EXPECT_NE(open.error().description.find("chmod 600 " + file.string()), std::string::npos);
    }
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(0600));
    const std::string pepper(64, 'a');
    const std::string good = "pepper = " + pepper + "\nops = 2\nmem = 16777216\n";
    std::ofstream(file, std::ios::trunc) << good;
    ASSERT_TRUE(loadKeyFile(file).ok());

    const std::string bad[] = {
        "",
        "pepper = " + pepper.substr(2) + "\nops = 2\nmem = 16777216\n",
        "pepper = " + pepper + "aa\nops = 2\nmem = 16777216\n",
        "pepper = " + pepper.substr(1) + "g\nops = 2\nmem = 16777216\n",
        "pepper = " + pepper + "\nops = 0\nmem = 16777216\n",
        "pepper = " + pepper + "\nops = two\nmem = 16777216\n",
        "pepper = " + pepper + "\nops = 2\nmem = 100\n",
        "pepper = " + pepper + "\nops = 2\nmem = 16777216x\n",
        "pepper = " + pepper + "\nops = 2\n",
        good + "ops = 3\n",
        good + "colour = blue\n",
        good + "format = 9\n",
        "garbage\n" + good,
    };
    for (const std::string& text : bad) {
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_EQ(failure(loadKeyFile(file)), err::kKeyFile) << text;
    }
    EXPECT_EQ(failure(loadKeyFile(dir.path() / "missing.key")), err::kKeyFile);
    EXPECT_EQ(failure(loadKeyFile(dir.path())), err::kKeyFile);
}

// One code pinned, so that a change to the derivation (which would lock every
// user out) cannot pass unnoticed: the password is trimmed and lowered. A
// moment within the same second codes alike (a stored date loses the
// fraction); one that is no date is refused. At the default cost a code
// takes little time: the quickest of three, so that a test running beside
// others on a busy machine measures the cost, not the wait for a core.
TEST(PasswordCoding, KeepsItsCodesRoundsTheMomentToTheSecondRefusesNonDatesAndIsQuickByDefault) {
    EXPECT_EQ(code(cheapKey(3), " SeCret", (45123.0 * 86400 + 3661) / 86400), 3545296145845041.0);
    KeyMaterial key = cheapKey();
    const double noon = 45000.0 + 43200.0 / 86400;
    const double base = code(key, "secret", noon);
    EXPECT_EQ(base, code(key, "secret", noon - 0.2 / 86400));
    EXPECT_EQ(base, code(key, "secret", noon + 0.1 / 86400));
    EXPECT_NE(base, code(key, "secret", noon + 1.0 / 86400));
    for (double bad : {std::nan(""), HUGE_VAL, 1e300})
        EXPECT_EQ(failure(passwordCode(key, "x", Date{bad})), err::kBadArgument) << bad;
    KeyMaterial byDefault;
    byDefault.pepper.fill(1);
    auto took = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_GT(code(byDefault, "secret", 45000.0), 0);
        took = std::min(took, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(took, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace kest
