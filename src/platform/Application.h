#pragma once

#include <QString>

namespace kest::platform {

// The program's version record.
inline constexpr const char* kProductName = "Kestadminister";
inline constexpr const char* kCompanyName = "Talvane";

// Major, minor and revision numbers joined by ".", e.g. "2.14.1".
QString ProgramVersion();

}  // namespace kest::platform
