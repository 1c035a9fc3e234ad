#include "platform/DateText.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

namespace kest::platform {

namespace {
const QDate kEpoch(1899, 12, 30);
constexpr double kSecondsPerDay = 86400.0;
}  // namespace

namespace {

struct DayAndTime {
    QDate date;
    int seconds;  // since midnight
};

// Far beyond any date a field takes, and within what the day arithmetic
// below can hold; NaN is not within.
bool representable(double days) {
    return std::fabs(days) < 1e7;
}

// An invalid date for a number no calendar day has.
DayAndTime split(double days) {
    if (!representable(days))
        return {QDate(), 0};
    // Before the epoch the fraction still counts forward within the day.
    double whole = std::floor(days);
    if (days < 0)
        whole = std::ceil(days);
    double fraction = std::fabs(days - whole);
    auto seconds = static_cast<int>(std::lround(fraction * kSecondsPerDay));
    QDate date = kEpoch.addDays(static_cast<qint64>(whole));
    if (seconds >= 86400) {
        seconds -= 86400;
        date = date.addDays(1);
    }
    return {date, seconds};
}

void putDigits(QChar*& out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = QChar(u'0' + value % 10);
        value /= 10;
    }
    out += width;
}

}  // namespace

QDateTime DateTimeOf(double days) {
    DayAndTime dt = split(days);
    return QDateTime(dt.date, QTime(0, 0).addSecs(dt.seconds));
}

// Date and time are formatted apart, without a QDateTime: that would look up
// the time zone for every text. A list of a million events asks for these
// texts a million times, mostly for the same few days, so the locale's
// formats and the last day's text are kept.
QString DefaultDateText(double days) {
    struct Cache {
        QLocale locale;
        QString dateFormat;
        bool plainDigits = true;
        QDate day;
        QString dayText;
    };
    static Cache cache{QLocale::c(), {}, true, {}, {}};
    const QLocale locale;
    if (cache.dateFormat.isEmpty() || !(locale == cache.locale)) {
        cache.locale = locale;
        // Short dates, but never with a two-digit year.
        cache.dateFormat = locale.dateFormat(QLocale::ShortFormat);
        if (!cache.dateFormat.contains("yyyy"))
            cache.dateFormat.replace("yy", "yyyy");
        cache.plainDigits = locale.zeroDigit() == QStringLiteral("0");
        cache.day = QDate();
    }
    DayAndTime dt = split(days);
    if (!dt.date.isValid())
        return {};
    const bool timeOnly = std::fabs(days) < 1.0;
    if (!cache.plainDigits) {
        QString time = locale.toString(QTime(0, 0).addSecs(dt.seconds), "HH:mm:ss");
        if (timeOnly)
            return time;
        QString date = locale.toString(dt.date, cache.dateFormat);
        return dt.seconds == 0 ? date : date + ' ' + time;
    }
    if (!timeOnly && dt.date != cache.day) {
        cache.day = dt.date;
        cache.dayText = locale.toString(dt.date, cache.dateFormat);
    }
    if (!timeOnly && dt.seconds == 0)
        return cache.dayText;
    // "<day> hh:mm:ss" made in one piece.
    const qsizetype lead = timeOnly ? 0 : cache.dayText.size() + 1;
    QString text(lead + 8, u':');
    QChar* out = text.data();
    if (!timeOnly) {
        std::copy(cache.dayText.cbegin(), cache.dayText.cend(), out);
        out += cache.dayText.size();
        *out++ = u' ';
    }
    putDigits(out, dt.seconds / 3600, 2);
    ++out;
    putDigits(out, dt.seconds / 60 % 60, 2);
    ++out;
    putDigits(out, dt.seconds % 60, 2);
    return text;
}

QString SortableDateText(double days) {
    DayAndTime dt = split(days);
    if (!dt.date.isValid())
        return {};
    int y = 0, m = 0, d = 0;
    dt.date.getDate(&y, &m, &d);
    if (y < 0 || y > 9999)
        return QDateTime(dt.date, QTime(0, 0).addSecs(dt.seconds), Qt::UTC)
            .toString("yyyy-MM-dd HH:mm:ss");
    QString text(19, u' ');
    QChar* out = text.data();
    putDigits(out, y, 4);
    *out++ = u'-';
    putDigits(out, m, 2);
    *out++ = u'-';
    putDigits(out, d, 2);
    ++out;
    putDigits(out, dt.seconds / 3600, 2);
    *out++ = u':';
    putDigits(out, dt.seconds / 60 % 60, 2);
    *out++ = u':';
    putDigits(out, dt.seconds % 60, 2);
    return text;
}

double Now() {
    QDateTime now = QDateTime::currentDateTime();
    return static_cast<double>(kEpoch.daysTo(now.date())) +
           static_cast<double>(now.time().msecsSinceStartOfDay() / 1000) / kSecondsPerDay;
}

double Today() {
    return static_cast<double>(kEpoch.daysTo(QDate::currentDate()));
}

QDate DateOf(double days) {
    return split(days).date;
}

double DayNumber(const QDate& date) {
    return static_cast<double>(kEpoch.daysTo(date));
}

}  // namespace kest::platform
