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
    DataSource(const ServiceOptions& options, const KeyMaterial& keyMaterial)
        : key(keyMaterial),
          throttle({options.failuresBeforeDelay, options.delayStep, options.delayMax,
                    options.forgetFailures},
                   keyMaterial.pepper),
          unknownNames(options.unknownNameEvents) {}

    std::string name;  // as the data-sources file spells it
    // Guards the unknown-name events, and serialises the
    // password changes of this data source. A logon takes it for moments
    // only, never while it codes a password; the administrative calls do not
    // take it: each works on a connection of its own.
    std::mutex mutex;
    std::unique_ptr<ConnectionPool> pool;
    KeyMaterial key;                 // only read
    LogonThrottle throttle;          // by lower-case name; thread-safe
    UnknownNameEvents unknownNames;  // GUARDED_BY(mutex)
};

}  // namespace kest
