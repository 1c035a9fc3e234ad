#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ConnectionPool.h"
#include "EventLog.h"
#include "LogonThrottle.h"
#include "Password.h"
#include "ServiceCore.h"

namespace kest {

// One opened data source of the service.
class ServiceCore::DataSource {
public:
    explicit DataSource(const ServiceOptions& options)
        : throttle({options.failuresBeforeDelay, options.delayStep, options.delayMax,
                    options.trackedNames}),
          unknownNames(options.unknownNameEvents) {}

    std::string name;  // as the data-sources file spells it
    // Serialises the logons and password changes of this data source, and
    // guards the throttle and the unknown-name events. The administrative
    // calls do not take it: each works on a connection of its own.
    std::mutex mutex;
    std::unique_ptr<ConnectionPool> pool;
    KeyMaterial key;                 // set when opened, then only read
    LogonThrottle throttle;          // GUARDED_BY(mutex), by lower-case name
    UnknownNameEvents unknownNames;  // GUARDED_BY(mutex)
};

}  // namespace kest
