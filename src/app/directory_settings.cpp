/*
 * Turns the compiled-in address or its override into a base URL and a host, or into an error that
 * quotes the refused text. judgeAddress does the judging; the ban on a path or query is added
 * here.
 */
#include "app/directory_settings.h"

#include "common/url_rule.h"

namespace orvek {

namespace {

Error invalid(const std::string& value) {
    return Error{"ORVEK_DIRECTORY_URL must be an https:// address, or an http:// address of this computer "
                 "(localhost, 127.0.0.1 or [::1]), with no path: \"" + value + "\" is not."};
}

}  // namespace

Result<DirectorySettings> directorySettings(const std::optional<std::string>& override) {
    const std::string value = override.value_or(defaultDirectoryUrl);
    const JudgedAddress judged = judgeAddress(value);
    if (judged.verdict != AddressVerdict::allowed) return invalid(value);
    const WebAddress& address = judged.address;
    // Paths are appended to the base, so it has none of its own.
    if (!address.rest.empty() && address.rest != "/") return invalid(value);

    DirectorySettings settings;
    settings.host = address.host;
    // Rebuilt from the parsed parts, which drops a lone final slash. Parsing took the brackets off
    // an IPv6 host, so they are put back.
    settings.baseUrl = address.scheme + "://" + (address.ipv6 ? "[" + address.host + "]" : address.host) +
                       (address.port.empty() ? "" : ":" + address.port);
    return settings;
}

}  // namespace orvek
