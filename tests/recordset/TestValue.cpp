/*
 * Tests Value conversions between kinds, how texts survive copying and moving, and how dates are
 * formatted and parsed. The convert helper turns each conversion into a string, with "error" for a
 * refused one, so a single table can hold results and failures side by side. Every conversion,
 * comparison and date case is a table row or a direct expectation, so adding a case means adding a
 * row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "recordset/Value.h"

namespace kest {
namespace {

// Picks the conversion convert applies; each enumerator maps to one to-method of Value.
enum class To { Int, Double, Bool, Text, Date };

// The conversion as text, or "error" when it throws.
std::string convert(const Value& v, To to) {
    // Only ConversionError becomes "error"; any other exception escapes and fails the test, so a
    // row can never pass by throwing the wrong type.
    try {
        switch (to) {
            case To::Int:
                return std::to_string(v.toInt());
            case To::Double:
                // A double result is wrapped in a Value again and shown with toText, so expected
                // strings follow Value's own number formatting rather than std::to_string's fixed
                // six decimals.
                return Value(v.toDouble()).toText();
            case To::Bool:
                return v.toBool() ? "yes" : "no";
            case To::Text:
                return v.toText();
            case To::Date:
                // Dates go through formatDate, so an expected text follows its forms, e.g. a date
                // at midnight prints without a time.
                return formatDate(v.toDate());
        }
    } catch (const ConversionError&) {
    }
    // Reached after a caught ConversionError, or after the switch if `to` held a value with no
    // case.
    return "error";
}

TEST(ValueConversion, EachKindConvertsAndComparesAsDocumented) {
    struct Row {
        const char* scenario;
        Value from;
        To to;
        const char* expected;
    };
    // Worked cases: 2.5 gives 2 and 3.5 gives 4, which is rounding half to even. 2147483648.0 is
    // one past the largest int32, so it is refused. true gives -1 as an integer and "True" as
    // text. Null gives "" as text but refuses integer and flag, while Empty gives 0 and "no".
    const Row rows[] = {
        {"text with blanks and a sign", Value(" -7 "), To::Int, "-7"},
        {"empty text is no number", Value(""), To::Int, "error"},
        {"trailing letters", Value("12abc"), To::Double, "error"},
        {"infinity is no number", Value("inf"), To::Double, "error"},
        {"half rounds to even, down", Value(2.5), To::Int, "2"},
        {"half rounds to even, up", Value(3.5), To::Int, "4"},
        {"text half rounds to even", Value("0.5"), To::Int, "0"},
        {"largest integer", Value(2147483647.0), To::Int, "2147483647"},
        {"smallest integer", Value(-2147483648.0), To::Int, "-2147483648"},
        {"one past the largest", Value(2147483648.0), To::Int, "error"},
        {"text beyond 32 bits", Value("99999999999"), To::Int, "error"},
        {"true as text", Value(true), To::Text, "True"},
        {"true as integer", Value(true), To::Int, "-1"},
        {"True", Value("True"), To::Bool, "yes"},
        {"-1 text", Value("-1"), To::Bool, "yes"},
        {"any integer but 0", Value(int32_t{5}), To::Bool, "yes"},
        {"double 0", Value(0.0), To::Bool, "no"},
        {"maybe", Value("maybe"), To::Bool, "error"},
        {"Null as text", Value::null(), To::Text, ""},
        {"Null to integer", Value::null(), To::Int, "error"},
        {"Null to flag", Value::null(), To::Bool, "error"},
        {"Empty to integer", Value(), To::Int, "0"},
        {"Empty to flag", Value(), To::Bool, "no"},
        {"the largest password code", Value(4503599627370495.0), To::Text, "4503599627370495"},
        {"date text", Value("2026-03-01"), To::Date, "2026-03-01"},
        {"date and time to text", Value(makeDate(2026, 3, 1, 8, 5)), To::Text,
         "2026-03-01 08:05:00"},
    };
    // The scenario is streamed into the failure message so a failing row names itself.
    for (const Row& row : rows)
        EXPECT_EQ(convert(row.from, row.to), row.expected) << row.scenario;

    // convertTo returns a Value of the target type; these lines show Null staying Null and Empty
    // staying Empty instead of throwing.
    EXPECT_EQ(Value("-1").convertTo(ValueType::Boolean), Value(true));
    EXPECT_EQ(Value("2026-03-01").convertTo(ValueType::Date), Value(makeDate(2026, 3, 1)));
    EXPECT_TRUE(Value::null().convertTo(ValueType::Integer).isNull());
    EXPECT_TRUE(Value().convertTo(ValueType::Text).isEmpty());
    // toText must print enough digits that parsing the text back yields the very same double,
    // including 1/3, a tiny negative number and 1e300.
    for (double d : {0.1, 1.0 / 3.0, -123.456e-7, 1e300, 4503599627370496.0})
        EXPECT_EQ(Value(Value(d).toText()).toDouble(), d) << d;
    // Numbers compare by value across kinds, nothing else does.
    EXPECT_EQ(Value(int32_t{3}), Value(3.0));
    EXPECT_NE(Value(int32_t{3}), Value(3.5));
    // Text "3" is not equal to integer 3: comparison converts between numeric kinds only.
    EXPECT_NE(Value("3"), Value(int32_t{3}));
    // Null and Empty are distinct values, but each equals itself.
    EXPECT_NE(Value::null(), Value());
    EXPECT_EQ(Value::null(), Value::null());
    // Text comparison is case-sensitive.
    EXPECT_NE(Value("a"), Value("A"));
}

// Texts on both sides of the longest one a value holds in itself.
TEST(ValueText, SurvivesCopyMoveAndAssignmentAtEveryLength) {
    // The fourth text is built with an explicit length of 24, so its embedded NUL and the bytes
    // after it are part of the text; asText must return all 24 bytes.
    for (std::string text :
         {std::string(), std::string(15, 'a'), std::string(16, 'b'),
          std::string("nul\0inside and then some", 24), std::string(5000, 'c')}) {
        SCOPED_TRACE(text.size());
        const Value original(text);
        Value copy(original);
        // Starts as an integer so assigning the text also changes the held kind.
        Value assigned = Value(int32_t{1});
        assigned = copy;
        Value moved(std::move(copy));
        // A moved-from Value is left Empty, not holding the text or a partial one.
        EXPECT_TRUE(copy.isEmpty());
        assigned = assigned;  // NOLINT: self-assignment must keep the text
        Value& alias = assigned;
        // Move-assigning a Value to itself through a reference must also keep the text, which the
        // loop below checks.
        assigned = std::move(alias);
        for (const Value* v : std::initializer_list<const Value*>{&original, &assigned, &moved}) {
            EXPECT_EQ(v->type(), ValueType::Text);
            EXPECT_EQ(v->asText(), text);
        }
        EXPECT_EQ(original, moved);
        // One extra character makes the texts unequal, so equality checks the full length, not
        // just a common prefix.
        EXPECT_FALSE(original == Value(text + "x"));
    }
}

TEST(DateText, FormatsEachFormAndRoundsToTheNearestSecond) {
    const double second = 1.0 / 86400.0;
    // late is one second before midnight, so adding 0.6 s rounds up across the day boundary.
    const Date ten = makeDate(2026, 3, 1, 10), late = makeDate(2026, 2, 28, 23, 59, 59);
    // A Date counts days from day 0, which prints as 1899-12-30 in the sortable form. The whole
    // part steps whole days and the fraction always goes forward into the day: -1.25 is day -1
    // (1899-12-29) plus 0.25 of a day, 06:00. The last row is day -2 plus 86399.6 seconds, which
    // rounds to midnight of the next day and so prints as the date alone.
    const std::pair<Date, const char*> rows[] = {
        {makeDate(2026, 3, 1, 14, 5, 9), "2026-03-01 14:05:09"},
        {makeDate(2026, 3, 1), "2026-03-01"},  // midnight: the date alone
        {Date{0.0}, "00:00:00"},               // day 0: the time alone
        {Date{0.75}, "18:00:00"},
        {Date{1.0}, "1899-12-31"},
        {Date{-1.25}, "1899-12-29 06:00:00"},  // back by days, forward in the day
        {Date{-1.0}, "1899-12-29"},
        {Date{-2.5}, "1899-12-28 12:00:00"},
        {makeDate(1800, 1, 1, 23, 59, 59), "1800-01-01 23:59:59"},
        {Date{ten.days + 0.4 * second}, "2026-03-01 10:00:00"},
        {Date{ten.days + 0.6 * second}, "2026-03-01 10:00:01"},
        {Date{late.days + 0.6 * second}, "2026-03-01"},  // into the next day
        {Date{-2.0 - (86399.6 / 86400.0)}, "1899-12-29"},
    };
    for (const auto& [date, text] : rows)
        EXPECT_EQ(formatDate(date), text) << date.days;
    // The sortable form always has both date and time, even at midnight or on day 0.
    EXPECT_EQ(formatSortableDate(makeDate(2026, 3, 1)), "2026-03-01 00:00:00");
    EXPECT_EQ(formatSortableDate(Date{0.0}), "1899-12-30 00:00:00");
    EXPECT_EQ(roundToSecond(Date{late.days + 0.6 * second}), makeDate(2026, 3, 1));
    // Day counts far outside the date range, and NaN, cannot be formatted.
    EXPECT_THROW(formatDate(Date{1e12}), ConversionError);
    EXPECT_THROW(formatDate(Date{std::nan("")}), ConversionError);
    // nowDate yields whole seconds, so rounding it must change nothing.
    const Date now = nowDate();  // whole seconds, as stored
    EXPECT_EQ(roundToSecond(now), now);
}

TEST(DateText, ParsesTheAcceptedFormsRefusesInvalidOnesAndRoundTripsToTheSecond) {
    const Date full = makeDate(2026, 3, 1, 14, 5, 9);
    // Accepted forms: year-month-day with optional h:mm or h:mm:ss, day/month/year (01/03/2026 is
    // 1 March), a time alone, and surrounding blanks.
    const std::pair<const char*, Date> rows[] = {
        {"2026-03-01 14:05:09", full},
        {"  2026-3-1 14:05:09 ", full},
        {"2026-03-01 14:05", makeDate(2026, 3, 1, 14, 5)},
        {"01/03/2026", makeDate(2026, 3, 1)},
        {"1/3/2026 14:05", makeDate(2026, 3, 1, 14, 5)},
        {"01/03/2026 14:05:09", full},
        {"14:05:09", Date{(14 * 3600 + 5 * 60 + 9) / 86400.0}},
        {"1899-12-28 12:00:00", Date{-2.5}},
    };
    for (const auto& [text, date] : rows)
        EXPECT_EQ(parseDate(text), date) << text;
    // Format-then-parse must equal the date rounded to the nearest second, from year 100 to the
    // last second of 9999; 45000.123456789 carries a sub-second part that rounding drops.
    for (Date d :
         {full, makeDate(2000, 2, 29), makeDate(100, 1, 1), makeDate(9999, 12, 31, 23, 59, 59),
          makeDate(100, 1, 1, 12), Date{0.5}, Date{-1.25}, Date{45000.123456789}}) {
        EXPECT_EQ(parseDate(formatDate(d)), roundToSecond(d)) << formatDate(d);
        EXPECT_EQ(Value(Value(d).toText()).toDate(), roundToSecond(d));
        // A double day count converted to a date keeps its fraction exactly; no rounding happens
        // here.
        EXPECT_EQ(Value(d.days).toDate(), d) << "a date that parses is a date of every kind";
    }
    // One second past the last, by rounding, and a whole number far beyond it.
    EXPECT_FALSE(isDateInRange(makeDate(9999, 12, 31, 23, 59, 59).days + 0.6 / 86400));
    // A whole day count far beyond the last date is refused when converted.
    EXPECT_THROW(Value(int32_t{99999998}).toDate(), ConversionError);
    // Refused: 30 February, 29 February in 2025, month 13 or 0, day 32, hour 24, minute or second
    // 60, trailing letters, slashes in year-first order, a two-digit year, an hour without
    // minutes, and year 0099, which lies before year 100.
    for (const char* text :
         {"2026-02-30", "2025-02-29", "2026-13-01", "2026-00-10", "32/01/2026",
          "2026-03-01 24:00:00", "2026-03-01 12:60", "2026-03-01 12:00:60", "2026-03-01x",
          "2026/03/01", "26-03-01", "abc", "", "12", "2026-03-01 12", "0099-12-31"})
        EXPECT_THROW(parseDate(text), ConversionError) << text;
    // makeDate checks the calendar too, not only parseDate.
    EXPECT_THROW(makeDate(2026, 2, 30), ConversionError);
}

}  // namespace
}  // namespace kest
