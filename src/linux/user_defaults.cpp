#include "linux/user_defaults.h"

#include "linux/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace orvek::linux_shell {

namespace {

constexpr mode_t fileMode = 0600;
// The store holds a Boolean or two; a file far larger than that is not ours, and is not read whole.
constexpr std::size_t sizeLimit = 64 * 1024;
constexpr mode_t folderMode = 0700;

struct Failure {
    std::string what;
    int err;
};

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

struct Stored {
    enum class State { absent, valid, broken, unreadable };
    State state = State::absent;
    QJsonObject object;
    std::optional<Failure> failure;
};

Stored load(const std::string& path) {
    Stored out;
    // Non-blocking and checked: a FIFO here would hold up every launch, and a link to a device
    // would be read for ever. A link to a file is followed, as people keep their settings in links.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        out.state = Stored::State::unreadable;
        out.failure = Failure{path, errno};
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.state = Stored::State::unreadable;
        out.failure = Failure{path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL};
        ::close(fd);
        return out;
    }
    QByteArray bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.state = Stored::State::unreadable;
            out.failure = Failure{path, errno};
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(bytes.size()) + static_cast<std::size_t>(n) > sizeLimit) {
            out.state = Stored::State::unreadable;
            out.failure = Failure{path, EFBIG};
            ::close(fd);
            return out;
        }
        bytes.append(buffer, n);
    }
    ::close(fd);
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        out.state = Stored::State::broken;
        return out;
    }
    out.state = Stored::State::valid;
    out.object = document.object();
    return out;
}

std::optional<Failure> createFolders(const std::string& folder) {
    std::string prefix;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        prefix = folder.substr(0, pos);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), folderMode) == 0) {
            // The umask may have narrowed it, never widened it; this makes it exactly private.
            if (::chmod(prefix.c_str(), folderMode) != 0) return Failure{prefix, errno};
            continue;
        }
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Failure{prefix, err == EEXIST ? ENOTDIR : err};
    }
    return std::nullopt;
}

std::optional<Failure> writeAll(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure{what, errno};
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Replaces the file as a whole, so that a crash or a full disk leaves either the old file or the new
// one, never half of one.
std::optional<Failure> replaceFile(const std::string& path, std::string_view bytes) {
    std::string folder = folderOf(path);
    if (auto failure = createFolders(folder)) return failure;

    std::string name = path.substr(path.rfind('/') + 1);
    std::string pattern = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    // mkostemp creates the file with mode 0600 whatever the umask.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Failure{folder, errno};
    std::string tempPath(temp.data());

    auto fail = [&](Failure failure) {
        ::close(fd);
        ::unlink(tempPath.c_str());
        return failure;
    };
    if (::fchmod(fd, fileMode) != 0) return fail({tempPath, errno});
    if (auto failure = writeAll(fd, bytes, tempPath)) return fail(*failure);
    if (::fsync(fd) != 0) return fail({tempPath, errno});
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tempPath.c_str());
        return Failure{tempPath, err};
    }
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tempPath.c_str());
        return Failure{path, err};
    }
    // Without this the rename itself may not survive a power cut.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

void report(const std::string& path, const Failure& failure) {
    std::fprintf(stderr, "orvek-menu-node: could not save the settings in %s: %s: %s\n", path.c_str(),
                 failure.what.c_str(), std::strerror(failure.err));
}

// A file that cannot be read as settings may still be something the person wants back; it is kept
// beside the new one instead of being overwritten.
bool prepareForWrite(const std::string& path, Stored& stored) {
    switch (stored.state) {
        case Stored::State::unreadable:
            report(path, *stored.failure);
            return false;
        case Stored::State::broken: {
            std::string aside = path + ".broken";
            if (::rename(path.c_str(), aside.c_str()) != 0) {
                report(path, Failure{aside, errno});
                return false;
            }
            std::fprintf(stderr, "orvek-menu-node: %s was not valid settings; it was moved to %s\n",
                         path.c_str(), aside.c_str());
            stored.object = QJsonObject();
            return true;
        }
        case Stored::State::absent:
        case Stored::State::valid:
            return true;
    }
    return false;
}

void save(const std::string& path, const QJsonObject& object) {
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    if (auto failure = replaceFile(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
        report(path, *failure);
    }
}

}  // namespace

JsonUserDefaults::JsonUserDefaults(std::string filePath) : path_(std::move(filePath)) {}

platform::UserDefaults::Value JsonUserDefaults::read(const std::string& key) {
    Stored stored = load(path_);
    if (stored.state != Stored::State::valid) return Absent{};
    auto it = stored.object.constFind(QString::fromStdString(key));
    if (it == stored.object.constEnd()) return Absent{};
    if (it->isBool()) return it->toBool();
    return OtherType{};
}

void JsonUserDefaults::setBool(const std::string& key, bool value) {
    Stored stored = load(path_);
    if (!prepareForWrite(path_, stored)) return;
    stored.object.insert(QString::fromStdString(key), value);
    save(path_, stored.object);
}

void JsonUserDefaults::remove(const std::string& key) {
    Stored stored = load(path_);
    if (stored.state == Stored::State::unreadable) {
        report(path_, *stored.failure);
        return;
    }
    if (stored.state != Stored::State::valid) return;  // nothing is stored under any key
    QString name = QString::fromStdString(key);
    if (!stored.object.contains(name)) return;
    stored.object.remove(name);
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
