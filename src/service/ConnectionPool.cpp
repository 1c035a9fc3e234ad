/*
 * Lends the connections of one data source, one call at a time. acquire hands out an idle
 * connection, or opens a new one while fewer than the limit are open, and otherwise waits. A Lease
 * returns its connection through giveBack when it is destroyed or overwritten. Every connection,
 * the first included, is pointed at the pool's one KeyBlocks.
 */
#include "service/ConnectionPool.h"

#include <utility>

namespace kest {

// A limit below 1 becomes 1, because the first connection already counts as opened.
ConnectionPool::ConnectionPool(std::unique_ptr<Connection> first, Opener open, int limit)
    : open_(std::move(open)), limit_(limit < 1 ? 1 : limit) {
    first->useKeyBlocks(&keyBlocks_);
    idle_.push_back(std::move(first));
    opened_ = 1;
}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), db_(std::move(other.db_)) {}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (pool_ != nullptr && db_)
            pool_->giveBack(std::move(db_));
        pool_ = std::exchange(other.pool_, nullptr);
        db_ = std::move(other.db_);
    }
    return *this;
}

ConnectionPool::Lease::~Lease() {
    if (pool_ != nullptr && db_)
        pool_->giveBack(std::move(db_));
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
    std::unique_lock lock(mutex_);
    // Wakes when giveBack returns a connection or when a failed open below frees its slot. With
    // nothing idle and the limit reached, the call keeps waiting.
    returned_.wait(lock, [&] { return !idle_.empty() || opened_ < limit_; });
    if (!idle_.empty()) {
        std::unique_ptr<Connection> db = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(db));
    }
    // Counted before it is opened, so that the others wait rather than open
    // more than the limit; opened without the lock, a connect takes a while.
    ++opened_;
    lock.unlock();
    auto db = open_();
    if (!db.ok()) {
        lock.lock();
        // The slot counted for this open is freed and one waiter is woken, so that waiter can try
        // to open in its place.
        --opened_;
        returned_.notify_one();
        return db.error();
    }
    db.value()->useKeyBlocks(&keyBlocks_);
    return Lease(this, std::move(db.value()));
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> db) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(db));
    }
    returned_.notify_one();
}

}  // namespace kest
