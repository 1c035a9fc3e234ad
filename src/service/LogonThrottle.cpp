#include "service/LogonThrottle.h"

#include <algorithm>

namespace kest {

bool LogonThrottle::tooSoon(const std::string& who) const {
    auto it = entries_.find(who);
    return it != entries_.end() && Clock::now() < it->second.notBefore;
}

void LogonThrottle::failed(const std::string& who) {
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
    auto it = entries_.find(who);
    if (it == entries_.end())
        return;
    order_.erase(it->second.age);
    entries_.erase(it);
}

}  // namespace kest
