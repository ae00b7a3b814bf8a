#include "linux/desktop_proxy.h"

#include <dlfcn.h>

#include <QMetaObject>
#include <QObject>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace orvek::linux_shell {

namespace {

// GIO's proxy resolver, loaded rather than linked: Qt brings GLib into the process anyway, and GIO
// comes in the same Debian package as GLib, so this costs nothing where it is there and leaves the
// application whole where it is not. The three calls are GIO's stable C interface.
struct Gio {
    using GetDefault = void* (*)();
    using Lookup = char** (*)(void* resolver, const char* uri, void* cancellable, void** error);
    using StrFreeV = void (*)(char** strings);
    using ErrorFree = void (*)(void* error);
    using SchemaSource = void* (*)();
    using SchemaLookup = void* (*)(void* source, const char* id, int recursive);
    using SchemaUnref = void (*)(void* schema);
    GetDefault getDefault = nullptr;
    Lookup lookup = nullptr;
    StrFreeV strfreev = nullptr;
    ErrorFree errorFree = nullptr;
    SchemaSource schemaSource = nullptr;
    SchemaLookup schemaLookup = nullptr;
    SchemaUnref schemaUnref = nullptr;
};

const Gio* gio() {
    static const std::optional<Gio> loaded = []() -> std::optional<Gio> {
        // Never unloaded: GIO keeps modules and threads of its own.
        void* library = ::dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (!library) return std::nullopt;
        Gio found;
        found.getDefault = reinterpret_cast<Gio::GetDefault>(::dlsym(library, "g_proxy_resolver_get_default"));
        found.lookup = reinterpret_cast<Gio::Lookup>(::dlsym(library, "g_proxy_resolver_lookup"));
        // GLib's own, found through GIO's dependencies.
        found.strfreev = reinterpret_cast<Gio::StrFreeV>(::dlsym(library, "g_strfreev"));
        found.errorFree = reinterpret_cast<Gio::ErrorFree>(::dlsym(library, "g_error_free"));
        found.schemaSource = reinterpret_cast<Gio::SchemaSource>(::dlsym(library, "g_settings_schema_source_get_default"));
        found.schemaLookup = reinterpret_cast<Gio::SchemaLookup>(::dlsym(library, "g_settings_schema_source_lookup"));
        found.schemaUnref = reinterpret_cast<Gio::SchemaUnref>(::dlsym(library, "g_settings_schema_unref"));
        if (!found.getDefault || !found.lookup || !found.strfreev || !found.errorFree || !found.schemaSource ||
            !found.schemaLookup || !found.schemaUnref)
            return std::nullopt;
        return found;
    }();
    return loaded ? &*loaded : nullptr;
}

// On a desktop that says it is GNOME, GIO reads GNOME's proxy settings, and ends the whole process
// where their schema is not installed; such a system has no such settings to follow.
bool gnomeSettingsReadable(const Gio& g) {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktops || !std::strstr(desktops, "GNOME")) return true;
    void* source = g.schemaSource();
    void* schema = source ? g.schemaLookup(source, "org.gnome.system.proxy", 1) : nullptr;
    if (!schema) return false;
    g.schemaUnref(schema);
    return true;
}

// Blocks while a PAC file is fetched and run: only ever on a lookup's own thread.
std::vector<std::string> askGio(const Gio& g, const std::string& url) {
    std::vector<std::string> proxies;
    if (!gnomeSettingsReadable(g)) return proxies;
    void* resolver = g.getDefault();
    if (!resolver) return proxies;
    void* error = nullptr;
    char** list = g.lookup(resolver, url.c_str(), nullptr, &error);
    if (error) g.errorFree(error);
    if (!list) return proxies;
    for (char** entry = list; *entry; ++entry) proxies.emplace_back(*entry);
    g.strfreev(list);
    return proxies;
}

}  // namespace

std::optional<std::string> curlProxyFor(const std::vector<std::string>& proxies) {
    for (const std::string& proxy : proxies) {
        const std::size_t separator = proxy.find("://");
        if (separator == std::string::npos) continue;
        const std::string_view scheme = std::string_view(proxy).substr(0, separator);
        if (scheme == "direct") return std::string();
        // GIO's "socks" is any version; SOCKS 5 with names resolved by the proxy is what serves a
        // network where the proxy is the only way out.
        if (scheme == "socks") return "socks5h" + proxy.substr(separator);
        for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
            if (scheme == known) return proxy;
    }
    return std::nullopt;
}

struct DesktopProxy::Shared {
    std::mutex mutex;
    bool open = true;  // cleared when the DesktopProxy goes: nothing more is posted then
};

DesktopProxy::DesktopProxy() : shared_(std::make_shared<Shared>()) {}

DesktopProxy::~DesktopProxy() {
    const std::lock_guard lock(shared_->mutex);
    shared_->open = false;
}

bool DesktopProxy::available() const { return gio() != nullptr; }

void DesktopProxy::lookup(const std::string& url, QObject& context,
                          std::function<void(std::optional<std::string>)> done) {
    using Callback = std::function<void(std::optional<std::string>)>;
    auto callback = std::make_shared<Callback>(std::move(done));
    auto post = [target = &context](std::shared_ptr<Callback> answer, std::optional<std::string> proxy) {
        QMetaObject::invokeMethod(
            target, [answer = std::move(answer), proxy = std::move(proxy)] { (*answer)(proxy); },
            Qt::QueuedConnection);
    };
    const Gio* g = gio();
    if (!g) return post(callback, std::nullopt);
    try {
        // `context` outlives this object, so posting to it is safe for as long as `open` holds, and
        // the lock keeps this object from going in between.
        std::thread([g, url, shared = shared_, callback, post] {
            std::optional<std::string> proxy = curlProxyFor(askGio(*g, url));
            const std::lock_guard lock(shared->mutex);
            if (shared->open) post(callback, std::move(proxy));
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had (a limit on threads): the request goes as the environment says.
        post(callback, std::nullopt);
    }
}

}  // namespace orvek::linux_shell
