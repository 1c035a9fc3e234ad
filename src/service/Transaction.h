#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "Connection.h"
#include "Errors.h"
#include "Result.h"

namespace kest {

// A transaction that the database broke off to end a deadlock is run again
// this often, after a short random pause so that the two do not meet again.
constexpr int kTransactionAttempts = 8;

// Hands the events written on `db` since its transaction began to the event
// journal when `committed`, else forgets them (EventLog.h).
void journalSettled(Connection& db, bool committed);

// Runs `body` inside one write transaction: committed when it succeeds, rolled
// back when it fails or throws, and run again from the start when the database
// aborted it as a deadlock or serialization failure. `body` must therefore
// start from the same state on every run.
template <class T, class F>
Result<T> inTransaction(Connection& db, F&& body) {
    for (int attempt = 1;; ++attempt) {
        KEST_TRY(db.begin());
        std::optional<Result<T>> result;
        try {
            result.emplace(body());
        } catch (const std::exception& e) {
            result.emplace(fail(err::kInternal, e.what()));
        }
        if (result->ok()) {
            Status committed = db.commit();
            if (committed.ok()) {
                journalSettled(db, true);
                return std::move(*result);
            }
            result.emplace(committed.error());
        }
        const bool again = db.lastFailureTransient() && attempt < kTransactionAttempts;
        (void)db.rollback();
        journalSettled(db, false);
        if (!again)
            return std::move(*result);
        thread_local std::minstd_rand jitter(std::random_device{}());
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % (4u << attempt)));
    }
}

// Turns an escaping exception into an error: a bad argument must never end
// the server.
template <class T, class F>
Result<T> guarded(F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(err::kInternal, e.what());
    }
}

}  // namespace kest
