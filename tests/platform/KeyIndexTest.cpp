// The key index of the list view: lookups, refused duplicates, removal and
// growth, against a plain map kept alongside.

#include <gtest/gtest.h>

#include <QString>
#include <map>
#include <random>

#include "platform/KeyIndex.h"

namespace kest::test {
namespace {

TEST(KeyIndex, AgreesWithAMapThroughInsertsRemovalsAndGrowth) {
    platform::KeyIndex index;
    std::map<QString, int> expected;
    std::mt19937 rng(7);
    int handles = 0;
    for (int round = 0; round < 20000; ++round) {
        // Some keys are not ASCII, so the stored form differs from Latin-1.
        QString key = (rng() % 8 == 0 ? "Ä" : "K") + QString::number(rng() % 5000);
        if (rng() % 4 == 0) {
            auto it = expected.find(key);
            if (it != expected.end()) {
                index.remove(it->second);
                index.remove(it->second);  // twice is harmless
                expected.erase(it);
            }
            continue;
        }
        const int handle = handles++;
        const bool fresh = expected.emplace(key, handle).second;
        ASSERT_EQ(index.insert(key, handle), fresh) << key.toStdString();
    }
    EXPECT_EQ(index.size(), expected.size());
    for (int k = 0; k < 5000; ++k)
        for (const char* letter : {"K", "Ä"}) {
            const QString key = letter + QString::number(k);
            auto it = expected.find(key);
            EXPECT_EQ(index.find(key), it == expected.end() ? -1 : it->second);
            EXPECT_EQ(it == expected.end() ? key : index.key(it->second), key);
        }
    EXPECT_EQ(index.find(""), -1);
    EXPECT_TRUE(index.insert("", handles));  // no key: stored, never found
    EXPECT_EQ(index.key(handles), "");
    index.reserve(100000);
    EXPECT_EQ(index.size(), expected.size());
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.find("K1"), -1);
    EXPECT_TRUE(index.insert("K1", 0));
}

}  // namespace
}  // namespace kest::test
