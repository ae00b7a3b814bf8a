#pragma once
// Where this program sends requests: https anywhere, plain http only to this computer. Plain http can
// be read and changed by anybody on the way; on the loopback interface there is nobody on the way.
// Every address we are given (the directory, the update feed, the archive it names, a redirection)
// is judged by this one reading, so that no two places can disagree about a host.
#include <string>
#include <string_view>

namespace orvek {

// An absolute address as read by judgeAddress. Its host is a name (letters, digits, '-', '.'), four
// decimal parts, or an IPv6 address between brackets; there is no user information, no fragment,
// nothing but visible ASCII.
struct WebAddress {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 address without its brackets
    std::string port;    // its digits, or empty
    std::string rest;    // the path and query as written, from the first '/' or '?'; may be empty
    bool ipv6 = false;
};

enum class AddressVerdict {
    allowed,
    invalid,             // not an absolute address that we can read
    unsupportedScheme,   // neither http nor https
    plainHttpElsewhere,  // http to a host that is not this computer
};

struct JudgedAddress {
    AddressVerdict verdict = AddressVerdict::invalid;
    WebAddress address;  // filled for every verdict but `invalid` and `unsupportedScheme`
};

JudgedAddress judgeAddress(std::string_view url);

// "localhost", an address of 127.0.0.0/8 in four decimal parts, or ::1. "localhost." with its final
// dot is not: a name ending in a dot goes to the resolver as it is, which may answer anything.
bool isThisComputer(std::string_view host);

}  // namespace orvek
