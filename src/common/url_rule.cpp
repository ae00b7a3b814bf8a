/*
 * Splits an address by hand into scheme, host, port and rest, then decides whether requests may go
 * there. judgeAddress works from left to right, and a part that fails its check returns at once
 * with an empty address. The character tests compare ASCII ranges, so the locale has no say in
 * them. isThisComputer is asked last, about the lowered host without brackets.
 */
#include "common/url_rule.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace orvek {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lowered);
    return out;
}

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

bool isSchemeText(std::string_view s) {
    return !s.empty() && isAsciiLetter(s.front()) && std::all_of(s.begin(), s.end(), [](char c) {
        return isAsciiLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// Checks only the characters and the first one: four decimal parts pass as well as a name, and so
// does a final dot.
bool isHostName(std::string_view host) {
    return !host.empty() && host.front() != '.' && host.front() != '-' &&
           std::all_of(host.begin(), host.end(),
                       [](char c) { return isAsciiLetter(c) || isDigit(c) || c == '-' || c == '.'; });
}

bool isPort(std::string_view text) {
    // The length is checked before stoi, which throws on a number too large for int. Leading zeros
    // pass, so "00080" counts as 80.
    if (!allDigits(text) || text.size() > 5) return false;
    const int value = std::stoi(std::string(text));
    return value >= 1 && value <= 65535;
}

// 127.0.0.0/8 in four decimal parts. A part with a leading zero is refused: other readers take it
// for octal, and an address two readers disagree on is no address of this computer.
bool isLoopbackV4(std::string_view host) {
    int parts = 0;
    // Each turn takes the part before the next dot. "127.1" ends with two parts and is refused,
    // and a final dot leaves an empty part, which allDigits refuses.
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (!allDigits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
        const int value = std::stoi(std::string(part));
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Comparing parsed bytes instead of text lets the long spelling 0:0:0:0:0:0:0:1 match as well as
// ::1.
bool isLoopbackV6(const std::string& host) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1 &&
           std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

}  // namespace

bool isThisComputer(std::string_view host) {
    const std::string name = lower(host);
    return name == "localhost" || isLoopbackV4(name) || isLoopbackV6(name);
}

JudgedAddress judgeAddress(std::string_view url) {
    JudgedAddress judged;
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || !isSchemeText(url.substr(0, schemeEnd))) return judged;
    const std::string scheme = lower(url.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") {
        judged.verdict = AddressVerdict::unsupportedScheme;
        return judged;
    }

    const std::string_view afterScheme = url.substr(schemeEnd + 3);
    // Spaces, controls, non-ASCII bytes and fragments are read differently by different parsers.
    if (!std::all_of(afterScheme.begin(), afterScheme.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '#'; }))
        return judged;
    // A query may follow the host directly, so '?' ends the authority too; "host?x=1" gives the
    // host "host" and the rest "?x=1".
    const std::size_t authorityEnd = afterScheme.find_first_of("/?");
    const std::string_view authority = afterScheme.substr(0, authorityEnd);
    if (authority.empty()) return judged;

    WebAddress address;
    address.scheme = scheme;
    if (authorityEnd != std::string_view::npos) address.rest = afterScheme.substr(authorityEnd);
    std::string_view portPart;  // ":digits", or empty
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return judged;
        address.host = lower(authority.substr(1, close - 1));
        address.ipv6 = true;
        // Only an IPv6 address goes between brackets; "[:]" or "[1::2::3]" is none.
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) return judged;
        portPart = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        address.host = lower(authority.substr(0, colon));
        if (!isHostName(address.host)) return judged;  // '@' of user information included
        // The colon is kept, so "host:" reaches the port check below and is refused instead of
        // passing as an address without a port.
        if (colon != std::string_view::npos) portPart = authority.substr(colon);
    }
    if (!portPart.empty()) {
        if (portPart.front() != ':' || !isPort(portPart.substr(1))) return judged;
        address.port = portPart.substr(1);
    }

    judged.verdict = scheme == "http" && !isThisComputer(address.host) ? AddressVerdict::plainHttpElsewhere
                                                                        : AddressVerdict::allowed;
    judged.address = std::move(address);
    return judged;
}

}  // namespace orvek
