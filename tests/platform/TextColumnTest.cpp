// The column text store of the list view and the sort ranks made from it,
// without an application.

#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/SortRanks.h"
#include "platform/TextColumn.h"

namespace kest::test {
namespace {

using platform::TextColumn;

// Texts that trip up a byte store or a case fold: empty, non-ASCII, a
// length past one length byte, surrogate pairs, the private-use area that
// UTF-16 sorts after them and UTF-8 before, and letters whose folds differ
// from their lower case.
const std::vector<QString> kTexts = {
    "",
    "alpha",
    "Alpha",
    "ALPHA",
    "alpha ",
    "alphabet",
    "0000000042",
    "0000000100",
    "Ärger",
    "ärger",
    "Zebra",
    "zebra",
    "ß",
    "ss",
    "ΣΊΣΥΦΟΣ",
    "σίσυφος",
    "ς",
    QString(300, 'x'),
    QString::fromUcs4(U"\U0001F600 grin"),
    QString::fromUcs4(U"\U00010400"),
    QString::fromUcs4(U"\U00010428"),
    QString(QChar(0xE000)),
    "a\tb",
};

TEST(TextColumn, TextsRoundTripWhateverTheOrderOfWritingAndRepeatsAreStoredOnce) {
    TextColumn column;
    // Written backwards and one row skipped: rows in between read "".
    for (std::size_t i = kTexts.size(); i-- > 0;)
        column.set(i * 2, kTexts[i]);
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        EXPECT_EQ(column.text(i * 2), kTexts[i]) << i;
        EXPECT_EQ(column.text(i * 2 + 1), "") << i;
    }
    EXPECT_EQ(column.text(10000), "");
    column.set(2, u"changed");
    column.erase(4);
    EXPECT_EQ(column.text(2), "changed");
    EXPECT_EQ(column.text(4), "");

    // A thousand rows of one long text cost little more than one row.
    TextColumn repeated;
    TextColumn unique(false);
    const QString longText(200, 'r');
    for (std::size_t row = 0; row < 1000; ++row) {
        repeated.set(row, longText);
        unique.set(row, longText);
    }
    EXPECT_LT(repeated.memoryBytes(), 50000u);
    EXPECT_GT(unique.memoryBytes(), 200 * 1000u);
    EXPECT_EQ(repeated.text(999), longText);
    repeated.clear();
    EXPECT_EQ(repeated.text(0), "");
}

TEST(SortRanks, OrderTextsAsTheCaseInsensitiveComparisonDoes) {
    TextColumn column;
    std::vector<int> handles(kTexts.size());
    std::iota(handles.begin(), handles.end(), 0);
    for (int h : handles)
        column.set(static_cast<std::size_t>(h), kTexts[static_cast<std::size_t>(h)]);
    platform::SortRanks ranks;
    ranks.build(column, handles);
    for (int a : handles)
        for (int b : handles) {
            const int expected =
                QString::compare(kTexts[static_cast<std::size_t>(a)],
                                 kTexts[static_cast<std::size_t>(b)], Qt::CaseInsensitive);
            const int got = ranks.rank(a) < ranks.rank(b) ? -1 : ranks.rank(a) > ranks.rank(b);
            EXPECT_EQ(got, (expected > 0) - (expected < 0))
                << kTexts[static_cast<std::size_t>(a)].toStdString() << " vs "
                << kTexts[static_cast<std::size_t>(b)].toStdString();
        }
    const auto top = *std::max_element(handles.begin(), handles.end(),
                                       [&](int a, int b) { return ranks.rank(a) < ranks.rank(b); });
    EXPECT_EQ(ranks.distinct(), ranks.rank(top) + 1);
}

}  // namespace
}  // namespace kest::test
