// The key index of the list view: lookups, refused duplicates, removal and
// growth, against a plain map kept alongside.

#include <gtest/gtest.h>

#include <QString>
#include <map>
#include <random>
#include <vector>

#include "platform/KeyIndex.h"

namespace kest::test {
namespace {

TEST(KeyIndex, AgreesWithAMapThroughInsertsRemovalsAndGrowth) {
    std::vector<QString> texts;
    platform::KeyIndex index(
        [&](int h) -> const QString& { return texts[static_cast<std::size_t>(h)]; });
    std::map<QString, int> expected;
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        QString key = "K" + QString::number(rng() % 5000);
        if (rng() % 4 == 0) {
            index.remove(key);
            expected.erase(key);
            continue;
        }
        const int handle = static_cast<int>(texts.size());
        texts.push_back(key);
        const bool fresh = expected.emplace(key, handle).second;
        ASSERT_EQ(index.insert(key, handle), fresh) << key.toStdString();
    }
    EXPECT_EQ(index.size(), expected.size());
    for (int k = 0; k < 5000; ++k) {
        QString key = "K" + QString::number(k);
        auto it = expected.find(key);
        EXPECT_EQ(index.find(key), it == expected.end() ? -1 : it->second) << key.toStdString();
    }
    EXPECT_EQ(index.find(""), -1);
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.find("K1"), -1);
    EXPECT_TRUE(index.insert("K1", 0));
}

TEST(KeyIndex, RemovedKeysCanComeBackAndReserveKeepsEverything) {
    std::vector<QString> texts = {"a", "b", "c"};
    platform::KeyIndex index(
        [&](int h) -> const QString& { return texts[static_cast<std::size_t>(h)]; });
    index.insert("a", 0);
    index.insert("b", 1);
    index.remove("a");
    index.remove("a");  // twice is harmless
    EXPECT_EQ(index.find("a"), -1);
    EXPECT_EQ(index.find("b"), 1);
    texts.push_back("a");
    EXPECT_TRUE(index.insert("a", 3));
    EXPECT_FALSE(index.insert("b", 2));
    index.reserve(100000);
    EXPECT_EQ(index.find("a"), 3);
    EXPECT_EQ(index.find("b"), 1);
    EXPECT_EQ(index.size(), 2u);
}

}  // namespace
}  // namespace kest::test
