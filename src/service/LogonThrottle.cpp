#include "service/LogonThrottle.h"

#include <sodium.h>

#include <algorithm>

namespace kest {

LogonThrottle::LogonThrottle(Options options) : options_(options) {
    static_assert(sizeof hashKey_ == crypto_shorthash_KEYBYTES);
    if (sodium_init() < 0)
        hashKey_.fill(0x5a);  // unseeded, yet still bounded in memory
    else
        randombytes_buf(hashKey_.data(), hashKey_.size());
}

LogonThrottle::Key LogonThrottle::key(const std::string& who) const {
    static_assert(sizeof(Key) == crypto_shorthash_BYTES);
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(who.data()), who.size(),
                     hashKey_.data());
    Key k = 0;
    for (unsigned char b : out)
        k = (k << 8) | b;
    return k;
}

bool LogonThrottle::tooSoon(const std::string& who) const {
    auto it = entries_.find(key(who));
    return it != entries_.end() && Clock::now() < it->second.notBefore;
}

void LogonThrottle::failed(const std::string& name) {
    const Key who = key(name);
    auto it = entries_.find(who);
    if (it != entries_.end()) {
        order_.splice(order_.end(), order_, it->second.age);
    } else {
        while (!order_.empty() && entries_.size() >= options_.capacity) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(who);
        it = entries_.emplace(who, Entry{}).first;
        it->second.age = std::prev(order_.end());
    }
    Entry& e = it->second;
    ++e.failures;
    if (e.failures > options_.failuresBeforeDelay)
        e.notBefore =
            Clock::now() +
            std::min(options_.step * (e.failures - options_.failuresBeforeDelay), options_.max);
}

void LogonThrottle::succeeded(const std::string& who) {
    auto it = entries_.find(key(who));
    if (it == entries_.end())
        return;
    order_.erase(it->second.age);
    entries_.erase(it);
}

}  // namespace kest
