#pragma once

#include <memory>
#include <string>
#include <utility>

#include "service/Connection.h"

namespace kest::test {

// Which call of the wrapped connections fails next, shared by every
// connection of one data source. Counts only after arm(); fires once.
struct FaultPlan {
    enum class Call { Execute, Commit };
    // Fails the n-th execute (or writing query) whose statement contains
    // `statement`, or the n-th commit, with err::kStorage.
    void arm(Call which, int n, std::string text = {}) {
        *this = {.call = which, .statement = std::move(text), .remaining = n};
    }
    bool fired = false;

    Call call = Call::Execute;
    std::string statement;
    int remaining = 0;  // calls to let through first, plus one; 0 when disarmed
};

// A Connection that passes every call to `inner` except the one its plan
// fails: for the tests of what a failure mid-transaction leaves behind.
std::unique_ptr<Connection> faultyConnection(std::unique_ptr<Connection> inner,
                                             std::shared_ptr<FaultPlan> plan);

}  // namespace kest::test
