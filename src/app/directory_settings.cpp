#include "app/directory_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace orvek {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool isHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

bool isLoopbackV4(const std::string& host) {
    // 127.0.0.0/8, written as four decimal parts.
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= host.size()) {
        std::size_t dot = host.find('.', pos);
        std::string part = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
        int value = std::stoi(part);
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return parts == 4;
}

Error invalid(const std::string& value) {
    return Error{"ORVEK_DIRECTORY_URL must be an https:// address, or an http:// address of this computer "
                 "(localhost, 127.0.0.1 or [::1]), with no path: \"" + value + "\" is not."};
}

}  // namespace

Result<DirectorySettings> directorySettings(const std::optional<std::string>& override) {
    const std::string value = override.value_or(defaultDirectoryUrl);
    const std::size_t schemeEnd = value.find("://");
    if (schemeEnd == std::string::npos) return invalid(value);
    const std::string scheme = lower(value.substr(0, schemeEnd));
    if (scheme != "https" && scheme != "http") return invalid(value);

    std::string authority = value.substr(schemeEnd + 3);
    if (!authority.empty() && authority.back() == '/') authority.pop_back();
    if (authority.empty()) return invalid(value);

    std::string host;
    std::string portText;
    bool hasPort = false;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return invalid(value);
        host = lower(authority.substr(1, close - 1));
        // Only an IPv6 address goes between brackets; "[:]" or "[1::2::3]" is none.
        in6_addr address{};
        if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return invalid(value);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid(value);
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = lower(authority.substr(0, colon));
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameChar) || host.front() == '.' ||
            host.front() == '-')
            return invalid(value);
    }
    if (hasPort) {
        if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) return invalid(value);
        const int portNumber = std::stoi(portText);
        if (portNumber < 1 || portNumber > 65535) return invalid(value);
    }

    const bool loopback = host == "localhost" || host == "::1" || isLoopbackV4(host);
    if (scheme == "http" && !loopback) return invalid(value);

    const bool v6 = host.find(':') != std::string::npos;
    DirectorySettings settings;
    settings.host = host;
    settings.baseUrl = scheme + "://" + (v6 ? "[" + host + "]" : host) + (portText.empty() ? "" : ":" + portText);
    return settings;
}

}  // namespace orvek
