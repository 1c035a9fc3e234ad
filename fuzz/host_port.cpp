// Server and listening addresses as an operator types them: what parses
// holds no NUL (the address functions stop at one), and its target form
// parses back to the same host and port, loopback or not alike.

#include "Fuzz.h"
#include "remote/HostPort.h"

using namespace kest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto parsed = remote::parseHostPort(fuzz::bytes(data, size), 50551, true);
    if (!parsed.ok())
        return 0;
    const remote::HostPort& a = parsed.value();
    FUZZ_CHECK(a.host.find('\0') == std::string::npos);
    const auto again = remote::parseHostPort(a.target(), 1, true);
    FUZZ_CHECK(again.ok() && again.value().host == a.host && again.value().port == a.port);
    FUZZ_CHECK(remote::isLoopbackHost(again.value().host) == remote::isLoopbackHost(a.host));
    return 0;
}
