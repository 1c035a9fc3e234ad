#pragma once

#include <QString>
#include <exception>

namespace kest::platform {

// Leading and trailing blanks removed; tabs and other white space are part
// of the text, as they are to the service.
inline QString TrimBlanks(const QString& s) {
    qsizetype start = 0, end = s.size();
    while (start < end && s[start] == ' ')
        ++start;
    while (end > start && s[end - 1] == ' ')
        --end;
    return s.mid(start, end - start);
}

// Runs one statement of a procedure that goes on past failures: a statement
// that throws is skipped and leaves what it would have changed as it was.
template <class F>
void SkipOnFailure(F&& statement) {
    try {
        statement();
    } catch (const std::exception&) {
    }
}

}  // namespace kest::platform
