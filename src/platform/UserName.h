#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

namespace kest::platform {

// The operating-system user name of the process, with the limits of the
// original query: a buffer of 25 characters, so a name of 25 or more
// characters, or a failed query, gives "".
QString OsUserName();

// The limit applied to a raw name (nullopt: the query failed).
QString FitUserName(const std::optional<QByteArray>& raw);

// Replaces the operating system's answer, for tests; an empty function
// restores the real query.
void SetUserNameSourceForTesting(std::function<std::optional<QByteArray>()> source);

}  // namespace kest::platform
