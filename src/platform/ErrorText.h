#pragma once

#include <QString>

#include "service/Errors.h"
#include "service/Result.h"

namespace kest::platform {

// A failure as a window's message box states it: `lead`, the error number,
// `doing`, then the description, as in
// "Error -1016 reading the list \"Cities\":\r\nServer unreachable: ...".
// Each box words its lead and `doing` as the window's own text requires.
inline QString ErrorText(const QString& lead, int32_t number, const QString& doing,
                         const QString& description) {
    return lead + " " + QString::number(number) + doing + description;
}
inline QString ErrorText(const QString& lead, const Error& e, const QString& doing) {
    return ErrorText(lead, e.number, doing, QString::fromStdString(e.description));
}

// The failures a window meets on its side of a call.
inline Error NoServiceObject() {
    return Error{err::kUnreachable, "There is no service object"};
}
inline Error NothingCameBack() {
    return Error{err::kInternal, "no recordset came back"};
}

}  // namespace kest::platform
