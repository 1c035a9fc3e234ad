#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Failure.h"
#include "service/Errors.h"
#include "service/Password.h"
#include "support/TempDir.h"

namespace kest {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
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

TEST(KeyFile, IsCreatedPrivateLoadsBackAndIsNeverOverwritten) {
    test::TempDir dir;
    auto file = dir.path() / "sub" / "demo.key";
    auto created = createKeyFile(file);
    ASSERT_TRUE(created.ok()) << created.error().description;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto loaded = loadKeyFile(file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().description;
    const KeyMaterial &l = loaded.value(), &c = created.value();
    EXPECT_TRUE(l.pepper == c.pepper && l.opsLimit == c.opsLimit && l.memLimit == c.memLimit);
    EXPECT_NE(c.pepper, KeyMaterial{}.pepper) << "the pepper is random";

    // Never overwritten: every password coded with it would be lost.
    std::string before = slurp(file);
    EXPECT_EQ(failure(createKeyFile(file)), err::kKeyFile);
    EXPECT_EQ(slurp(file), before);
}

TEST(KeyFile, MalformedFilesAreRefused) {
    test::TempDir dir;
    const std::string pepper(64, 'a');
    const std::string good = "pepper = " + pepper + "\nops = 2\nmem = 16777216\n";
    auto file = dir.path() / "k.key";
    std::ofstream(file) << good;
    // Readable by others, a pepper is no secret: refused, naming the fix.
    for (auto mode : {0640, 0604}) {
        std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
        auto open = loadKeyFile(file);
        ASSERT_FALSE(open.ok());
        EXPECT_NE(open.error().description.find("chmod 600 " + file.string()), std::string::npos);
    }
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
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

// A moment within the same second codes alike (a stored date loses the
// fraction); one that is no date is refused.
TEST(PasswordCoding, RoundsTheMomentToTheSecondAndRefusesNonDates) {
    KeyMaterial key = cheapKey();
    const double noon = 45000.0 + 43200.0 / 86400;
    const double base = code(key, "secret", noon);
    EXPECT_EQ(base, code(key, "secret", noon - 0.2 / 86400));
    EXPECT_EQ(base, code(key, "secret", noon + 0.1 / 86400));
    EXPECT_NE(base, code(key, "secret", noon + 1.0 / 86400));
    for (double bad : {std::nan(""), HUGE_VAL, 1e300})
        EXPECT_EQ(failure(passwordCode(key, "x", Date{bad})), err::kBadArgument) << bad;
}

// The derivation written out step by step, so that a change to it (which
// would lock every user out) cannot pass unnoticed: pepper and moment, the
// trimmed lower-case password, a whole number from 1 to 2^52 - 1.
TEST(PasswordCoding, FollowsTheDocumentedDerivation) {
    ASSERT_GE(sodium_init(), 0);
    KeyMaterial key = cheapKey(3);
    const int64_t seconds = 45123LL * 86400 + 3661;
    unsigned char material[40];
    std::memcpy(material, key.pepper.data(), 32);
    for (int i = 0; i < 8; ++i)
        material[32 + i] = static_cast<unsigned char>(static_cast<uint64_t>(seconds) >> (8 * i));
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, material, sizeof material, nullptr, 0);
    unsigned char out[16];
    ASSERT_EQ(crypto_pwhash(out, sizeof out, "secret", 6, digest, key.opsLimit, key.memLimit,
                            crypto_pwhash_ALG_ARGON2ID13),
              0);
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i)
        x = (x << 8) | out[i];
    const double expected = static_cast<double>(x % ((uint64_t{1} << 52) - 1) + 1);
    EXPECT_EQ(code(key, " SeCret", static_cast<double>(seconds) / 86400), expected);
}

TEST(PasswordCoding, DefaultCostStaysQuick) {
    KeyMaterial key;
    key.pepper.fill(1);
    // The quickest of three, so that a test running beside others on a busy
    // machine measures the cost, not the wait for a core.
    auto took = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_GT(code(key, "secret", 45000.0), 0);
        took = std::min(took, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(took, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace kest
