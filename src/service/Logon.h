#pragma once

#include <string>

#include "Connection.h"
#include "Result.h"
#include "ServiceCore.h"

namespace kest {

// Checks a logon of `userName` with `password` and, when it is accepted,
// opens its session: the answer of ServiceCore::validLogon. Refused attempts
// count in the data source's throttle under the name and `source`, accepted
// ones clear the source's. Takes
// ds.mutex and a connection of ds's pool only for moments, never while the
// password is coded. REQUIRES: ds.mutex not held.
Result<LogonReply> logOn(ServiceCore::DataSource& ds, const ServiceOptions& options,
                         const std::string& userName, const std::string& password,
                         const std::string& source);

}  // namespace kest
