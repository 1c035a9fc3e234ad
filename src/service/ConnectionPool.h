#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Connection.h"
#include "KeyBlocks.h"

namespace kest {

// The connections of one data source, lent to one call at a time. A call
// that finds every connection lent opens another while fewer than `limit`
// are open, and otherwise waits for one to come back. SQLite is given a
// limit of 1: its writers take turns anyway, and a single connection keeps
// a call's reads consistent with its writes. Thread-safe.
class ConnectionPool {
public:
    using Opener = std::function<Result<std::unique_ptr<Connection>>()>;

    // Owns `first`, already open; `open` makes the others.
    ConnectionPool(std::unique_ptr<Connection> first, Opener open, int limit);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A connection for the lease's lifetime; returns it to the pool on
    // destruction. Must not outlive the pool.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        Connection& operator*() const { return *db_; }
        Connection* operator->() const { return db_.get(); }

    private:
        friend class ConnectionPool;
        Lease(ConnectionPool* pool, std::unique_ptr<Connection> db)
            : pool_(pool), db_(std::move(db)) {}
        ConnectionPool* pool_ = nullptr;
        std::unique_ptr<Connection> db_;
    };

    // Fails only when a new connection was needed and could not be opened.
    Result<Lease> acquire();

private:
    void giveBack(std::unique_ptr<Connection> db);

    Opener open_;
    const int limit_;
    // Keys in blocks for every connection of the pool.
    KeyBlocks keyBlocks_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Connection>> idle_;  // GUARDED_BY(mutex_)
    int opened_ = 0;                                 // GUARDED_BY(mutex_)
};

}  // namespace kest
