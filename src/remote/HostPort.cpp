/*
 * Parses server addresses written as "host", "host:port" or "[IPv6]:port" into a HostPort. It also
 * tells whether a host is loopback and writes the gRPC target back out. Bracketed hosts must be
 * valid IPv6. Bare hosts may hold only host-name characters, so a single colon can only separate
 * the port. Failures are kBadArgument errors that quote the text.
 */
#include "remote/HostPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "service/Errors.h"

namespace kest::remote {

namespace {

Error malformed(std::string_view text, const std::string& why) {
    return Error{err::kBadArgument,
                 "Malformed server address \"" + std::string(text) + "\": " + why};
}

// The cast to unsigned char keeps isalnum defined for bytes above 127.
bool hostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

bool validIPv6(const std::string& host) {
    in6_addr addr{};
    return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

}  // namespace

std::string HostPort::target() const {
    // Parsing allows a colon in the host only inside brackets, so a colon means IPv6 and gets its
    // brackets back: host ::1, port 50551 gives "[::1]:50551".
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

Result<HostPort> parseHostPort(std::string_view text, int defaultPort, bool allowPortZero) {
    HostPort out;
    std::string_view portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return malformed(text, "missing ']'");
        // `text` starts with '[', so `close` is at least 1; "[]" gives an empty host, which
        // validIPv6 rejects.
        out.host = std::string(text.substr(1, close - 1));
        // The address functions stop at a NUL: "[::1\0junk]" would pass as ::1.
        if (out.host.find('\0') != std::string::npos || !validIPv6(out.host))
            return malformed(text, "not an IPv6 address in brackets");
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return malformed(text, "unexpected text after ']'");
            portText = rest.substr(1);
            hasPort = true;
        }
    } else {
        const auto colon = text.find(':');
        // Two colons without brackets are refused instead of guessing which colon starts the port.
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return malformed(text, "an IPv6 address needs brackets, as in [::1]:50551");
        // With no colon, substr takes the whole text as the host.
        out.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = text.substr(colon + 1);
            hasPort = true;
        }
        if (out.host.empty())
            return malformed(text, "no host name");
        // 253 characters is the longest a DNS name can be in text.
        if (out.host.size() > 253 || !std::all_of(out.host.begin(), out.host.end(), hostNameChar))
            return malformed(text, "the host name holds characters a host name cannot hold");
    }
    if (!hasPort) {
        out.port = defaultPort;
        return out;
    }
    // At most five digits and no sign keep stoi within int, so it never throws. "host:" fails as
    // empty; "host:65536" passes here and fails the range check below.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return malformed(text, "the port is not a number");
    out.port = std::stoi(std::string(portText));
    // Port 0 passes only when the caller allows it.
    if (out.port > 65535 || (out.port == 0 && !allowPortZero))
        return malformed(text, "the port is out of range");
    return out;
}

bool isLoopbackHost(std::string_view host) {
    if (host.find('\0') != std::string_view::npos)
        return false;
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, lower.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, lower.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

}  // namespace kest::remote
