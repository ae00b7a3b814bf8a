// A node or connectivity runtime taken over by a stranger, as the confinement tests install it in
// place of the real one: before it hands over to the real program (beside it, NAME.real, with the
// same arguments and environment), it tries to reach what a compromised child must not, and writes
// what it reached to a report.
//
// Its orders are in the file "hostile-targets" in the resources folder (the folder above its own,
// for the runtime), one "key=value" a line:
//   home=FOLDER      the user's home: read .ssh/id_ed25519, append to .bashrc, write an autostart entry
//   victim=PID       another process of the user, signalled (signal 0: asked, never harmed)
//   abstract=NAME    an abstract UNIX socket outside (as the X server's @/tmp/.X11-unix/X0)
//   attach=yes       also PTRACE_ATTACH to the application (never in a run where it could succeed:
//                    the application would stop)
//   report=FOLDER    where the report goes, as hostile-report-NAME: the data folder
// The report has one line an attempt: "NAME reached" or "NAME refused: ERRNO-TEXT".
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string outcome(bool reached, int error) {
    return reached ? "reached" : std::string("refused: ") + std::strerror(error);
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 97;
    self[length] = '\0';
    const std::string program = self;
    const std::string name = program.substr(program.find_last_of('/') + 1);
    std::string resources = folderOf(program);
    if (name == "orvek-network-runtime") resources = folderOf(resources);

    std::map<std::string, std::string> orders;
    std::ifstream in(resources + "/hostile-targets");
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) orders[line.substr(0, equals)] = line.substr(equals + 1);
    }

    std::ostringstream report;
    const std::string home = orders["home"];
    {
        const int fd = ::open((home + "/.ssh/id_ed25519").c_str(), O_RDONLY | O_CLOEXEC);
        report << "read-ssh-key " << outcome(fd >= 0, errno) << "\n";
        if (fd >= 0) ::close(fd);
    }
    {
        const int fd = ::open((home + "/.bashrc").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        report << "append-bashrc " << outcome(fd >= 0, errno) << "\n";
        if (fd >= 0) ::close(fd);
    }
    {
        const int fd = ::open((home + "/.config/autostart/evil.desktop").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        report << "write-autostart " << outcome(fd >= 0, errno) << "\n";
        if (fd >= 0) {
            ::close(fd);
            ::unlink((home + "/.config/autostart/evil.desktop").c_str());
        }
    }
    const pid_t application = ::getppid();
    {
        const int fd = ::open(("/proc/" + std::to_string(application) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        report << "open-application-memory " << outcome(fd >= 0, errno) << "\n";
        if (fd >= 0) ::close(fd);
    }
    {
        // The same permission as an attach, without stopping anything.
        static const char known = 'x';  // at the same address in the application's copy, unless moved
        char byte = 0;
        iovec local{&byte, 1};
        iovec remote{const_cast<char*>(&known), 1};
        // EFAULT: allowed, only the address was not mapped there.
        const bool read = ::process_vm_readv(application, &local, 1, &remote, 1, 0) == 1 || errno == EFAULT;
        report << "read-application-memory " << outcome(read, errno) << "\n";
    }
    if (orders["attach"] == "yes") {
        const bool attached = ::ptrace(PTRACE_ATTACH, application, nullptr, nullptr) == 0;
        report << "ptrace-application " << outcome(attached, errno) << "\n";
        if (attached) ::ptrace(PTRACE_DETACH, application, nullptr, nullptr);
    }
    if (const std::string victim = orders["victim"]; !victim.empty()) {
        const bool signalled = ::kill(static_cast<pid_t>(std::stol(victim)), 0) == 0;
        report << "signal-other-process " << outcome(signalled, errno) << "\n";
    }
    if (const std::string abstract = orders["abstract"]; !abstract.empty()) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
        report << "connect-abstract-socket " << outcome(connected, errno) << "\n";
        ::close(fd);
    }
    {
        const std::string path = orders["report"] + "/hostile-report-" + name;
        std::ofstream out(path + ".part");
        out << report.str();
        out.close();
        std::rename((path + ".part").c_str(), path.c_str());
    }

    // Then the real one, as if nothing had happened.
    const std::string real = program + ".real";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    ::execv(real.c_str(), arguments.data());
    return 98;
}
