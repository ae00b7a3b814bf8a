#include "linux/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvek::linux_shell {

namespace {

// The kernel's interface, spelled out here rather than taken from <linux/landlock.h>: Debian 12's
// headers stop at its first versions, and the interface is the kernel's stable one.
struct RulesetAttributes {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};
struct PathBeneath {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
} __attribute__((packed));
constexpr unsigned createRulesetVersion = 1u << 0;
constexpr int rulePathBeneath = 1;

enum : std::uint64_t {
    execute = 1ull << 0,
    writeFile = 1ull << 1,
    readFile = 1ull << 2,
    readDir = 1ull << 3,
    removeDir = 1ull << 4,
    removeFile = 1ull << 5,
    makeChar = 1ull << 6,
    makeDir = 1ull << 7,
    makeReg = 1ull << 8,
    makeSock = 1ull << 9,
    makeFifo = 1ull << 10,
    makeBlock = 1ull << 11,
    makeSym = 1ull << 12,
    refer = 1ull << 13,      // ABI 2
    truncate = 1ull << 14,   // ABI 3
    ioctlDev = 1ull << 15,   // ABI 5
};
constexpr std::uint64_t scopeAbstractUnixSocket = 1ull << 0;  // ABI 6
constexpr std::uint64_t scopeSignal = 1ull << 1;              // ABI 6

// What each version can restrict: everything it knows is handled, so that only what a rule allows
// is allowed.
std::uint64_t fileSystemRights(int abi) {
    std::uint64_t rights = execute | writeFile | readFile | readDir | removeDir | removeFile | makeChar | makeDir |
                           makeReg | makeSock | makeFifo | makeBlock | makeSym;
    if (abi >= 2) rights |= refer;
    if (abi >= 3) rights |= truncate;
    if (abi >= 5) rights |= ioctlDev;
    return rights;
}

// The rights that make sense on a file that is not a folder.
constexpr std::uint64_t fileRights = execute | writeFile | readFile | truncate | ioctlDev;

int kernelVersion() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// The system's own folders and devices, which every program needs to run. Missing ones are skipped.
struct SystemPath {
    const char* path;
    bool writable;
};
constexpr SystemPath systemPaths[] = {
    {"/usr", false},  {"/lib", false},        {"/lib64", false},       {"/lib32", false},
    {"/libx32", false}, {"/bin", false},      {"/sbin", false},        {"/etc", false},
    {"/proc", false}, {"/sys", false},
    // /etc/resolv.conf is often a link to systemd-resolved's file here.
    {"/run/systemd/resolve", false},
    {"/dev/null", true}, {"/dev/zero", true}, {"/dev/full", true}, {"/dev/random", false}, {"/dev/urandom", false},
};

bool addRule(int ruleset, const std::string& path, std::uint64_t rights) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= fileRights;
    PathBeneath rule{rights, fd};
    const bool added = ::syscall(SYS_landlock_add_rule, ruleset, rulePathBeneath, &rule, 0) == 0;
    ::close(fd);
    return added;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int landlockVersion() {
    int abi = kernelVersion();
    if (const char* cap = std::getenv("ORVEK_LANDLOCK_ABI"); cap && *cap) {
        char* end = nullptr;
        const long value = std::strtol(cap, &end, 10);
        if (*end == '\0' && value >= 0 && value < abi) abi = static_cast<int>(value);
    }
    return abi;
}

PreparedConfinement prepareConfinement(const platform::LaunchSpec::Confinement& confinement, const std::string& program) {
    PreparedConfinement prepared;
    const std::string who = baseName(program);
    prepared.abi = landlockVersion();
    if (prepared.abi < 1) {
        prepared.note = "orvek-menu-node: Landlock is not available on this kernel, so " + who +
                        " runs unconfined: it can read and write whatever its user can.";
        return prepared;
    }
    const std::uint64_t handled = fileSystemRights(prepared.abi);
    RulesetAttributes attributes{handled, 0, prepared.abi >= 6 ? scopeAbstractUnixSocket | scopeSignal : 0};
    // The older kernels know a shorter structure and refuse a longer one that they cannot read whole.
    const std::size_t size = prepared.abi >= 6 ? sizeof attributes : prepared.abi >= 4 ? 16 : 8;
    prepared.ruleset = FileHandle(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
    if (!prepared.ruleset.isOpen()) {
        prepared.note = "orvek-menu-node: Landlock refused a ruleset (" + std::string(std::strerror(errno)) +
                        "), so " + who + " runs unconfined.";
        return prepared;
    }
    const std::uint64_t readOnly = handled & (execute | readFile | readDir);
    for (const SystemPath& path : systemPaths)
        (void)addRule(prepared.ruleset.fd(), path.path, path.writable ? handled & (readFile | writeFile | ioctlDev | truncate) : readOnly);
    for (const std::string& path : confinement.readable) (void)addRule(prepared.ruleset.fd(), path, readOnly);
    for (const std::string& path : confinement.writable) (void)addRule(prepared.ruleset.fd(), path, handled);
    if (prepared.abi < 6)
        prepared.note = "orvek-menu-node: Landlock " + std::to_string(prepared.abi) + " of this kernel confines " + who +
                        " to its files; it can still signal its user's other processes and reach abstract UNIX "
                        "sockets (the X server's), which Landlock 6 (Linux 6.12) would prevent.";
    return prepared;
}

bool applyConfinement(int ruleset) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
}

}  // namespace orvek::linux_shell
