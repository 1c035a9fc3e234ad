// Texts of date numbers: the sortable copy the lists sort on and the
// default text they show.

#include <gtest/gtest.h>

#include <QLocale>

#include "platform/DateText.h"

namespace kest::test {
namespace {

TEST(DateText, SortableTextsFollowTimeOrderToTheSecond) {
    EXPECT_EQ(platform::SortableDateText(0), "1899-12-30 00:00:00");
    EXPECT_EQ(platform::SortableDateText(46010.25), "2025-12-19 06:00:00");
    // 23:59:59.6 rounds into the next day, not to "24:00:00".
    EXPECT_EQ(platform::SortableDateText(46010 + 86399.6 / 86400), "2025-12-20 00:00:00");
    EXPECT_EQ(platform::SortableDateText(46010 + 86399.0 / 86400), "2025-12-19 23:59:59");
    // Before the epoch the fraction still counts forward within the day.
    EXPECT_EQ(platform::SortableDateText(-1.5), "1899-12-29 12:00:00");
    // Far outside four-digit years the text is still a date, not garbage.
    EXPECT_FALSE(platform::SortableDateText(3e6).isEmpty());
    QStringList texts;
    for (double d : {46010.5, 45000.0, 46010.25, 2.0, 46010.2500116})
        texts << platform::SortableDateText(d);
    QStringList sorted = texts;
    sorted.sort();
    EXPECT_EQ(sorted,
              QStringList({"1900-01-01 00:00:00", "2023-03-15 00:00:00", "2025-12-19 06:00:00",
                           "2025-12-19 06:00:01", "2025-12-19 12:00:00"}));
}

TEST(DateText, DefaultTextsDropMidnightAndShowOnlyTheTimeBelowOneDay) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    EXPECT_EQ(platform::DefaultDateText(46010.25), "19/12/2025 06:00:00");
    EXPECT_EQ(platform::DefaultDateText(46010), "19/12/2025");
    EXPECT_EQ(platform::DefaultDateText(0.75), "18:00:00");
    // A locale whose short format has a two-digit year still shows four.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(platform::DefaultDateText(46010).contains("2025"))
        << platform::DefaultDateText(46010).toStdString();
    QLocale::setDefault(before);
}

}  // namespace
}  // namespace kest::test
