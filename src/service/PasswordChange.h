#pragma once

#include <string>

#include "Connection.h"
#include "Result.h"
#include "ServiceCore.h"

namespace kest {

// Changes the password of the user `record` names (by UserID, or by Name
// when it has none) after checking the old one: the answer of
// ServiceCore::changePassword. Goes through the same throttle as a logon,
// under the same name. REQUIRES: ds.mutex held.
Result<ChangeReply> changePassword(ServiceCore::DataSource& ds, Connection& db,
                                   const ServiceOptions& options, const std::string& ticket,
                                   const Recordset& record, const std::string& oldPassword,
                                   const std::string& newPassword, const std::string& source);

}  // namespace kest
