#include "linux/user_defaults.h"

#include "linux/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "platform/files.h"

namespace orvek::linux_shell {

namespace {

using Json = nlohmann::json;

constexpr mode_t fileMode = 0600;
constexpr mode_t folderMode = 0700;
// The store holds a Boolean or two; a file far larger than that is not ours, and is not read whole.
constexpr std::size_t sizeLimit = 64 * 1024;

struct Stored {
    enum class State { absent, valid, broken, unreadable };
    State state = State::absent;
    Json object = Json::object();
    std::string failure;  // why it is unreadable
};

Stored load(const std::string& path) {
    Stored out;
    // Non-blocking and checked: a FIFO here would hold up every launch, and a link to a device
    // would be read for ever. A link to a file is followed, as people keep their settings in links.
    Result<FileHandle> file = openRegularFile(path, O_RDONLY, 0, Links::follow);
    Result<std::string> bytes = file ? readAll(file->fd(), path, sizeLimit) : Result<std::string>(file.error());
    if (!bytes) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return out;  // nothing stored yet
        out.state = Stored::State::unreadable;
        out.failure = bytes.error().description;
        return out;
    }
    Result<Json> document = parseBoundedJson(*bytes);
    if (!document || !document->is_object()) {
        out.state = Stored::State::broken;
        return out;
    }
    out.state = Stored::State::valid;
    out.object = std::move(document).value();
    return out;
}

void report(const std::string& path, const std::string& failure) {
    std::fprintf(stderr, "orvek-menu-node: could not save the settings in %s: %s\n", path.c_str(), failure.c_str());
}

// A file that cannot be read as settings may still be something the person wants back; it is kept
// beside the new one instead of being overwritten.
bool prepareForWrite(const std::string& path, Stored& stored) {
    switch (stored.state) {
        case Stored::State::unreadable:
            report(path, stored.failure);
            return false;
        case Stored::State::broken: {
            const std::string aside = path + ".broken";
            if (::rename(path.c_str(), aside.c_str()) != 0) {
                report(path, describeErrno(aside, errno));
                return false;
            }
            std::fprintf(stderr, "orvek-menu-node: %s was not valid settings; it was moved to %s\n",
                         path.c_str(), aside.c_str());
            stored.object = Json::object();
            return true;
        }
        case Stored::State::absent:
        case Stored::State::valid:
            return true;
    }
    return false;
}

// Written whole, so that a crash or a full disk leaves either the old settings or the new ones; in
// the indented form with its keys in order, as earlier releases wrote it.
void save(const std::string& path, const Json& object) {
    const std::string text = object.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
    Status saved = makeDirectories(folderOf(path), folderMode);
    if (saved) saved = writeFileAtomically(path, text, fileMode);
    if (!saved) report(path, saved.error().description);
}

}  // namespace

JsonUserDefaults::JsonUserDefaults(std::string filePath) : path_(std::move(filePath)) {}

platform::UserDefaults::Value JsonUserDefaults::read(const std::string& key) {
    const Stored stored = load(path_);
    if (stored.state != Stored::State::valid) return Absent{};
    const auto it = stored.object.find(key);
    if (it == stored.object.end()) return Absent{};
    if (it->is_boolean()) return it->get<bool>();
    return OtherType{};
}

void JsonUserDefaults::setBool(const std::string& key, bool value) {
    Stored stored = load(path_);
    if (!prepareForWrite(path_, stored)) return;
    stored.object[key] = value;
    save(path_, stored.object);
}

void JsonUserDefaults::remove(const std::string& key) {
    Stored stored = load(path_);
    if (stored.state == Stored::State::unreadable) {
        report(path_, stored.failure);
        return;
    }
    if (stored.state != Stored::State::valid) return;  // nothing is stored under any key
    if (stored.object.erase(key) == 0) return;
    save(path_, stored.object);
}

std::string userDefaultsPath(const char* xdgConfigHome, const char* home) {
    std::string base;
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
        base = xdgConfigHome;
    } else {
        base = home != nullptr ? home : "";
        if (!base.empty() && base.back() == '/') base.pop_back();
        base += "/.config";
    }
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/orvek-menu-node/defaults.json";
}

std::string defaultUserDefaultsPath() {
    return userDefaultsPath(std::getenv("XDG_CONFIG_HOME"), homeFolder().c_str());
}

}  // namespace orvek::linux_shell
