#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Connection.h"
#include "Result.h"
#include "UserStore.h"

namespace kest {

// Sessions live in the database, so that any service instance on the same
// database accepts a ticket. Only a hash of the ticket is stored: a copy of
// the database opens no session.
struct Session {
    std::string hash;
    int32_t userId = 0;
    bool restricted = false;  // allows only a change of an expired password
};

// The data source a ticket names ("<dsn>/<random>"), or "" for something
// that is no ticket.
std::string ticketDsn(const std::string& ticket);

// Stores a new session and returns its ticket.
Result<std::string> openSession(Connection& db, const std::string& dsn, int32_t userId,
                                bool restricted);
// Drops every session idle for longer than `idle`.
Status purgeSessions(Connection& db, std::chrono::seconds idle);
// Lets every session of the user do everything again.
Status liftRestriction(Connection& db, int32_t userId);

// The live session of a ticket, or nothing. A ticket of another data source,
// an unknown one and an expired one are all no session. Marks the session
// used.
Result<std::optional<Session>> findSession(Connection& db, const std::string& dsName,
                                           const std::string& ticket, std::chrono::seconds idle);

// A ticket names its data source; a call that names another one is refused
// rather than quietly served with the wrong user's rights.
Status checkTicketDsn(const std::string& ticket, const std::string& dsn);

// The user of a session that may use the administrative operations: a full
// session, a current Security of 8, an account that is active and not expired.
Result<UserRow> requireAdministrator(Connection& db, const std::string& dsName,
                                     const std::string& ticket, std::chrono::seconds idle);

}  // namespace kest
