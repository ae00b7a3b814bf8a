#pragma once
// The proxy that the desktop's settings give for a URL, as GIO's proxy resolver reads them: GNOME's
// settings and KDE Plasma's, PAC files (through glib-networking and its libproxy module) and the
// environment's variables, the way every GLib program on the desktop sees them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace orvek::linux_shell {

// The resolver's list in libcurl's terms: its first entry that libcurl can use, "" for a direct
// connection ("direct://"); nothing when no entry is usable.
std::optional<std::string> curlProxyFor(const std::vector<std::string>& proxies);

class DesktopProxy {
public:
    DesktopProxy();
    // Answers still on their way are dropped.
    ~DesktopProxy();
    DesktopProxy(const DesktopProxy&) = delete;
    DesktopProxy& operator=(const DesktopProxy&) = delete;

    // False where GLib's GIO cannot be loaded: then there is no desktop setting to follow.
    bool available() const;

    // Asks for the proxy of `url` on a thread of its own, since a PAC file may have to be fetched
    // and run first, and calls `done` on `context`'s thread with the proxy in libcurl's terms, or
    // nothing when the resolver had no usable answer. Never from inside this call; not at all once
    // this object is gone. `context` must outlive this object.
    void lookup(const std::string& url, QObject& context, std::function<void(std::optional<std::string>)> done);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace orvek::linux_shell
