#pragma once

#include <string>

#include "Connection.h"
#include "Result.h"
#include "ServiceCore.h"

namespace kest {

// Checks a logon of `userName` with `password` on `db` and, when it is
// accepted, opens its session: the answer of ServiceCore::validLogon.
// Refused attempts count in the data source's throttle, accepted ones clear
// it. REQUIRES: ds.mutex held.
Result<LogonReply> logOn(ServiceCore::DataSource& ds, Connection& db, const ServiceOptions& options,
                         const std::string& userName, const std::string& password);

}  // namespace kest
