/*
 * Gives each test a real temporary folder holding a manifest, and builds controllers that run on
 * the fakes. The constructor prepares the folder, a launch method creates the controller and
 * starts it, and the loop must then run before posted work happens. Replies have to be set up
 * before the launch if its first requests are to find them. TearDown checks the fakes' counters
 * and closes the lock before the destructor deletes the folder.
 */
#include "controller_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvek::fake {

Json standardManifest() {
    return Json{{"network", "orvek-test"},
                {"genesisHash", genesisHash},
                {"genesisPublicKey", genesisPublicKey},
                {"representative", representative}};
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // open() applies the umask and ignores the mode of a file that already exists, so the mode is
    // set again here: 0666 under umask 022 would otherwise become 0644.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

int modeOf(const std::string& path) {
    // lstat describes a link itself, so a link is not mistaken for the file it points to.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ControllerTest::ControllerTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvek-controller-XXXXXX").string();
    // mkdtemp fills in the X's in place. On failure root stays empty, which tells the destructor
    // to remove nothing.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    root = pattern;
    resources = root + "/lib/orvek-menu-node";
    std::filesystem::create_directories(resources);
    // A space in the data path, as in the real default folder name.
    data = root + "/home/user/.local/share/Orvek Menu Node";
    manifest = standardManifest();
    writeManifest(manifest);
}

ControllerTest::~ControllerTest() {
    if (!root.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
}

void ControllerTest::TearDown() {
    EXPECT_EQ(processes.signalsAfterReap(), 0) << "a signal went to a child that had already been reaped";
    EXPECT_LE(http.maxInFlight(), 1u) << "more than one request was in flight at once";
    if (app) {
        // The lock belongs to the process; here the process outlives the controller.
        if (app->lockFD >= 0) ::close(app->lockFD);
        app.reset();
    }
}

void ControllerTest::writeManifest(const Json& value) {
    // Keeps the member equal to the file, because answerAsHealthy builds its replies from the
    // member. writeManifestText changes the file alone.
    manifest = value;
    writeManifestText(value.dump(2));
}

void ControllerTest::writeManifestText(const std::string& text) { writeText(resources + "/orvek-alpha.json", text); }

std::unique_ptr<AppDelegate> ControllerTest::makeController(Fakes& fakes, std::vector<std::string> arguments) {
    Startup startup;
    startup.arguments = std::move(arguments);
    startup.dataFolder = data;
    startup.resources = resources;
    startup.directory = directory;
    startup.architecture = "x86-64";
    auto controller = std::make_unique<AppDelegate>(fakes.platform(), std::move(startup));
    // Holds a plain pointer, so the controller must outlive any termination request on these
    // fakes.
    fakes.application.shouldTerminate = [c = controller.get()] { return c->applicationShouldTerminate(); };
    return controller;
}

AppDelegate& ControllerTest::launch(std::vector<std::string> arguments) {
    app = makeController(*this, std::move(arguments));
    app->applicationDidFinishLaunching();
    return *app;
}

AppDelegate& ControllerTest::launchWithoutNode(std::vector<std::string> arguments) {
    // Has to be stored before launch(), which runs the launch sequence at once.
    defaults.values[resumeAfterUpdateKey] = false;
    return launch(std::move(arguments));
}

void ControllerTest::launchRunning() {
    answerAsHealthy();
    launch();
    loop.runUntilIdle();
    ASSERT_EQ(app->status, "Running");
    ASSERT_TRUE(node());
}

void ControllerTest::answerAsHealthy(int peers, int listed) {
    // Stays absent when the manifest has no text key; healthyNode then leaves "source" out of its
    // reply.
    std::optional<std::string> source;
    if (manifest.contains("genesisPublicKey") && manifest["genesisPublicKey"].is_string())
        source = manifest["genesisPublicKey"].get<std::string>();
    http.setResponder(
        firstOf({directoryListing(listed), directoryAnnouncements(manifest), healthyNode(source, peers)}));
}

}  // namespace orvek::fake
