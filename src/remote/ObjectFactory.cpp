/*
 * Creates the business-rules object for a ProgID. With no server named it is an in-process object
 * on the default data directory; otherwise it is a remote object over a gRPC channel. For a
 * server, the address is parsed, TLS is required unless the host is loopback or an environment
 * variable vouches for the network, and the authority file must be readable. The channel must then
 * connect within five seconds before the remote object is returned.
 */
#include "remote/ObjectFactory.h"

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "remote/HostPort.h"
#include "remote/RemoteBusinessRules.h"
#include "service/DataSources.h"
#include "service/Errors.h"
#include "service/LocalBusinessRules.h"

namespace kest {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The four-iterator std::equal also compares lengths, so a prefix of the ProgID does not
    // match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// How long CreateObject waits for a server to answer before calling it
// unreachable.
constexpr std::chrono::seconds kConnectWait{5};

}  // namespace

Result<BusinessObjectPtr> CreateObject(const std::string& progId, const std::string& server) {
    if (!equalsIgnoringCase(progId, kBusinessRulesProgID))
        return Error{err::kUnknownProgID, "Unknown ProgID: no object of class \"" + progId +
                                              "\" can be created (only " + kBusinessRulesProgID +
                                              ")"};
    if (server.empty())
        return BusinessObjectPtr(
            std::make_shared<LocalBusinessRules>(LocalBusinessRules::coreFor(defaultDataDir())));

    // Port 0 is refused here; an address without a port gets kDefaultPort.
    auto address = remote::parseHostPort(server, kDefaultPort, false);
    if (!address)
        return address.error();
    // Passwords cross the network in these calls: only a loopback server may
    // be reached without TLS, unless the user says the network is trusted.
    const char* trusted = std::getenv("KESTLOGON_CLEARTEXT_ON_TRUSTED_NETWORK");
    // Only the exact value "1" vouches for the network; "true" or "yes" do not.
    if (!RemoteBusinessRules::tlsConfigured() && !remote::isLoopbackHost(address.value().host) &&
        (trusted == nullptr || std::string_view(trusted) != "1"))
        return Error{err::kTls,
                     "Refusing to send passwords unencrypted to " + server +
                         ": set KESTLOGON_TLS_CA to the PEM file of the authority that signed the "
                         "server's certificate (the server runs with --tls-cert and --tls-key); "
                         "on a network you trust, KESTLOGON_CLEARTEXT_ON_TRUSTED_NETWORK=1 allows "
                         "it unencrypted"};
    // A missing authority file would otherwise look like a server that is
    // not there.
    if (const char* ca = std::getenv("KESTLOGON_TLS_CA");
        RemoteBusinessRules::tlsConfigured() && ::access(ca, R_OK) != 0)
        return Error{err::kTls, std::string("TLS: KESTLOGON_TLS_CA names ") + ca +
                                    ", which cannot be read; name the certificate file of the "
                                    "server or of its authority"};
    auto channel = RemoteBusinessRules::makeChannel(address.value().target());
    // WaitForConnected also starts the connection attempt and returns false once the deadline
    // passes without a connection.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + kConnectWait))
        return Error{err::kUnreachable,
                     "Server unreachable: cannot reach the service on " + server +
                         (RemoteBusinessRules::tlsConfigured()
                              ? " (over TLS: the server may be down, not serve TLS, or present a "
                                "certificate that $KESTLOGON_TLS_CA does not vouch for)"
                              : " (is `kestlogon serve` running there?)")};
    // The object is given the server text as the caller wrote it, not the parsed target.
    return BusinessObjectPtr(std::make_shared<RemoteBusinessRules>(server, std::move(channel)));
}

}  // namespace kest
