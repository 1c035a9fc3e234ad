#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Failure.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/Storage.h"
#include "support/TempDir.h"

namespace kest {
namespace {

DataSourceConfig sqlite(const std::string& name, const std::string& file, const std::string& key) {
    DataSourceConfig c;
    c.name = name;
    c.driver = "sqlite";
    c.database = file;
    c.keyFile = key;
    return c;
}

class DataSourcesTest : public ::testing::Test {
protected:
    void write(const std::string& text) {
        std::ofstream(dir.path() / std::string(kDataSourcesFile)) << text;
    }
    std::string read() {
        std::stringstream s;
        s << std::ifstream(dir.path() / std::string(kDataSourcesFile)).rdbuf();
        return s.str();
    }
    test::TempDir dir;
};

TEST_F(DataSourcesTest, ParsesSectionsAndCommentsAndFindsNamesInAnyCase) {
    write(
        "# the service's data sources\n; another comment\n\n[Demo]\n  driver = SQLite \n"
        "database=demo.db\nKeyFile = /etc/kest/demo.key\r\n"
        "[Test data.2]\ndatabase = /srv/test.db\nkeyfile = test.key\n");
    auto sources = loadDataSources(dir.path());
    ASSERT_TRUE(sources.ok()) << sources.error().description;
    ASSERT_EQ(sources.value().size(), 2u);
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
}

TEST_F(DataSourcesTest, APostgresEntryKeepsItsConnectionSettingsButNeverAPassword) {
    DataSourceConfig pg = sqlite("Central", "", "central.key");
    pg.driver = "postgresql";
    pg.host = "db.example.org";
    pg.port = "5433";
    pg.dbname = "talvane";
    pg.user = "kestlogon";
    pg.schema = "admin";
    pg.passwordFile = "central.password";
    ASSERT_TRUE(saveDataSource(dir.path(), pg).ok());
    ASSERT_TRUE(saveDataSource(dir.path(), sqlite("Demo", "demo.db", "demo.key")).ok());
    auto found = findDataSource(dir.path(), "central");
    ASSERT_TRUE(found.ok()) << found.error().description;
    const DataSourceConfig& c = found.value();
    EXPECT_EQ(c.driver + "|" + c.host + "|" + c.port + "|" + c.dbname + "|" + c.user + "|" +
                  c.schema + "|" + c.passwordFile + "|" + c.keyFile + "|" + c.database,
              "postgresql|db.example.org|5433|talvane|kestlogon|admin|central.password|"
              "central.key|");

    // Without a dbname, or with a file as well, the entry is refused.
    pg.dbname.clear();
    EXPECT_FALSE(saveDataSource(dir.path(), pg).ok());
    pg.dbname = "talvane";
    pg.database = "x.db";
    EXPECT_FALSE(saveDataSource(dir.path(), pg).ok());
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
        "[Demo]\ndriver = oracle\ndatabase = x\nkeyfile = k\n",                  // unknown driver
        "[Demo]\ndriver = postgresql\ndbname = d\npassword = x\nkeyfile = k\n",  // a password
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
    ASSERT_EQ(sources.value().size(), 2u);
    EXPECT_EQ(sources.value()[0].name, "Old");
    EXPECT_EQ(sources.value()[1].name, "demo");
    EXPECT_EQ(sources.value()[1].database, "other.db");
    EXPECT_NE(read().find("# keep me"), std::string::npos);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    auto sub = dir.path() / "a" / "b";  // made as needed
    ASSERT_TRUE(saveDataSource(sub, sqlite("X", "x.db", "x.key")).ok());
    EXPECT_TRUE(findDataSource(sub, "x").ok());
    EXPECT_EQ(saveDataSource(sub, sqlite("bad/name", "x.db", "x.key")).error().number,
              err::kBadArgument);
    EXPECT_FALSE(saveDataSource(sub, sqlite("Y", "y.db\n[Z]", "y.key")).ok());
    EXPECT_FALSE(saveDataSource(sub, sqlite("Y", "", "y.key")).ok());
    // A file that cannot be parsed is never rewritten: its entries would be lost.
    write("[Broken\n");
    EXPECT_FALSE(saveDataSource(dir.path(), sqlite("Y", "y.db", "y.key")).ok());
    EXPECT_EQ(read(), "[Broken\n");
}

// Passwords and data cross the network to a host that is not local: its
// server must then prove who it is, unless the entry chooses otherwise.
TEST_F(DataSourcesTest, PostgreSQLOverTheNetworkVerifiesTheServer) {
    write(
        "[Far]\ndriver = postgresql\nhost = db.example.org\ndbname = d\nkeyfile = k\n"
        "sslrootcert = ca.pem\n[Near]\ndriver = postgresql\nhost = 127.0.0.1\ndbname = d\n"
        "keyfile = k\n[Chosen]\ndriver = postgresql\nhost = db.example.org\ndbname = d\n"
        "keyfile = k\nsslmode = require\n");
    const std::pair<const char*, const char*> modes[] = {
        {"Far", "verify-full"}, {"Near", ""}, {"Chosen", "require"}};
    for (const auto& [name, mode] : modes) {
        auto params = postgresParams(dir.path(), findDataSource(dir.path(), name).value());
        ASSERT_TRUE(params.ok()) << name;
        EXPECT_EQ(params.value().sslMode, mode) << name;
    }
    auto far = postgresParams(dir.path(), findDataSource(dir.path(), "Far").value());
    EXPECT_EQ(far.value().sslRootCert, (dir.path() / "ca.pem").string());
}

TEST(DataSourceNames, AllowsOnlyTheDocumentedCharacters) {
    for (const char* good : {"Demo", "demo_1", "my-data.source", "Test data", "a",
                             "0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_TRUE(validDataSourceName(good)) << good;
    for (const char* bad : {"", "a/b", "a\\b", "..", "[x]", "x=y", "tab\there", " lead", "trail ",
                            "semi;colon", "quote'",
                            "01234567890123456789012345678901234567890123"
                            "4567890123456789012345"})
        EXPECT_FALSE(validDataSourceName(bad)) << bad;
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

}  // namespace
}  // namespace kest
