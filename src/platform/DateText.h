#pragma once

#include <QDateTime>
#include <QString>

namespace kest::platform {

// Date numbers (days since 30 December 1899, the time of day as the fraction)
// and their texts.

QDateTime DateTimeOf(double days);

// The platform's default text of a date-time: the short date of the user's
// locale, followed by the time with seconds unless it is midnight; only the
// time for a day number below 1.
QString DefaultDateText(double days);

// "yyyy-mm-dd hh:nn:ss": text order is time order.
QString SortableDateText(double days);

// The current moment as a date number, to the second.
double Now();
// Today's date number (midnight).
double Today();
// The calendar day of a date number, and back.
QDate DateOf(double days);
double DayNumber(const QDate& date);

}  // namespace kest::platform
