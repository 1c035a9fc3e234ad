#include "platform/DateText.h"

#include <QLocale>
#include <cmath>

namespace kest::platform {

namespace {
const QDate kEpoch(1899, 12, 30);
constexpr double kSecondsPerDay = 86400.0;
}  // namespace

QDateTime DateTimeOf(double days) {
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
    return QDateTime(date, QTime(0, 0).addSecs(seconds));
}

QString DefaultDateText(double days) {
    QDateTime dt = DateTimeOf(days);
    QLocale locale;
    QString time = locale.toString(dt.time(), "HH:mm:ss");
    if (std::fabs(days) < 1.0)
        return time;
    // Short dates, but never with a two-digit year.
    QString format = locale.dateFormat(QLocale::ShortFormat);
    if (!format.contains("yyyy"))
        format.replace("yy", "yyyy");
    QString date = locale.toString(dt.date(), format);
    return dt.time() == QTime(0, 0) ? date : date + ' ' + time;
}

QString SortableDateText(double days) {
    return DateTimeOf(days).toString("yyyy-MM-dd HH:mm:ss");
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
    return DateTimeOf(days).date();
}

double DayNumber(const QDate& date) {
    return static_cast<double>(kEpoch.daysTo(date));
}

}  // namespace kest::platform
