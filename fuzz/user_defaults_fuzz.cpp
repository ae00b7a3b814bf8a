// The preferences file, whatever another program or a half-finished write left in it: reading never
// invents a value, writing one key keeps the others, and a file that is not settings is kept aside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "check.h"
#include "linux/user_defaults.h"
#include "common/bounded_json.h"

using orvek::fuzz::require;
using orvek::linux_shell::JsonUserDefaults;
using Defaults = orvek::platform::UserDefaults;

namespace {

// The one key under test. An input that already holds it reaches the Boolean and other-type
// checks, and its other members are what must survive.
const char* const key = "OrvekResumeAfterUpdate";

// One folder per process: the static runs its lambda on the first call and later inputs reuse the
// same path. mkdtemp overwrites the XXXXXX in place, so the pattern has to be a mutable string.
std::string folder() {
    static const std::string made = [] {
        std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/orvek-fuzz-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }();
    return made;
}

void writeBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
    // Truncating matters because the path is reused: a shorter input would otherwise keep the tail
    // of the one before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0, "the harness can write its file");
    require(::write(fd, data, size) == static_cast<ssize_t>(size), "the harness writes the whole input");
    ::close(fd);
}

// A file that cannot be opened reads as empty text, just as an empty file does.
std::string readBytes(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

// What settings are: a JSON object within the bounds every document from outside is read with.
std::optional<nlohmann::json> settingsIn(const std::string& bytes) {
    orvek::Result<nlohmann::json> document = orvek::parseBoundedJson(bytes);
    if (!document || !document->is_object()) return std::nullopt;
    return std::move(document).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = folder() + "/defaults.json";
    // This name is cleared before each input, so that a copy kept for an earlier one cannot stand
    // in for this one's.
    const std::string aside = path + ".broken";
    ::unlink(aside.c_str());
    writeBytes(path, data, size);
    const std::string original(reinterpret_cast<const char*>(data), size);
    const std::optional<nlohmann::json> settings = settingsIn(original);
    const bool valid = settings.has_value();
    // The model of what the file should hold at the end. Input that is not settings counts as an
    // empty object, so [1] must end as {}, while {"a":1,"OrvekResumeAfterUpdate":5} must end as
    // {"a":1}.
    nlohmann::json object = valid ? *settings : nlohmann::json::object();

    JsonUserDefaults defaults(path);
    // Read before anything is written, so the answer reflects the input alone.
    const Defaults::Value read = defaults.read(key);
    if (!valid || !object.contains(key))
        require(std::holds_alternative<Defaults::Absent>(read), "nothing is read from a file that does not hold it");
    else if (object[key].is_boolean())
        require(std::get_if<bool>(&read) && *std::get_if<bool>(&read) == object[key].get<bool>(),
                "a stored Boolean reads back as itself");
    else
        require(std::holds_alternative<Defaults::OtherType>(read), "a value of another type reads as such");

    defaults.setBool(key, true);
    const Defaults::Value written = defaults.read(key);
    require(std::get_if<bool>(&written) && *std::get_if<bool>(&written), "a written Boolean reads back");
    struct stat st {};
    require(::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "the settings file is private");
    if (!valid) require(readBytes(aside) == original, "a file that was not settings is kept aside, unchanged");

    defaults.remove(key);
    require(std::holds_alternative<Defaults::Absent>(defaults.read(key)), "a removed key reads as absent");
    // Erasing a key that is not there does nothing, so inputs with and without it share this path.
    object.erase(key);
    const std::optional<nlohmann::json> after = settingsIn(readBytes(path));
    // Parsed values are compared, not bytes, so spacing and member order may change.
    require(after && *after == object, "writing and removing one key keeps every other");
    return 0;
}
