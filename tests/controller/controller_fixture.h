#pragma once
// One controller on the fake platform, with a real temporary resources folder and data folder.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "app/directory_settings.h"
#include "fake_platform.h"

namespace orvek::fake {

// Everything one application process sees of its platform.
struct Fakes {
    FakeLoop loop;
    FakeProcesses processes{loop};
    FakeHttp http{loop};
    FakePorts ports;
    FakeConsole console{loop};
    FakeApplication application{loop};
    FakeDefaults defaults;
    FakeDialogs dialogs;
    FakeDesktop desktop;

    // The desktop is offered in every mode: smoke-test mode must leave it alone by itself.
    Platform platform() {
        return Platform{loop, loop, processes, http, ports, console, application, defaults, &dialogs, &desktop};
    }
};

inline constexpr const char* genesisHash = "9F1C3E5A7B2D4F6081A3C5E7092B4D6F8A1C3E5079B2D4F6A8C1E3057092B4D6";
inline constexpr const char* genesisPublicKey = "3A7D5C9E1B4F6A8D0C2E4B6F8A0D2C4E6B8F0A2D4C6E8B0F2A4D6C8E0B2F4A6D";
inline constexpr const char* representative = "orvek_3testrepresentative1111111111111111111111111111111111111";

Json standardManifest();

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644);
// Permission bits of the entry, or -1 when it does not exist.
int modeOf(const std::string& path);
bool isDirectory(const std::string& path);

// Names the cases of a parameterised test after their `name` member.
struct ByName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& p) const {
        return p.param.name;
    }
};

class ControllerTest : public ::testing::Test, protected Fakes {
protected:
    ControllerTest();
    ~ControllerTest() override;
    void TearDown() override;

    void writeManifest(const Json& manifest);
    void writeManifestText(const std::string& text);

    // A controller of another application process on the same folders.
    std::unique_ptr<AppDelegate> makeController(Fakes& fakes, std::vector<std::string> arguments);
    // Creates this test's controller and runs its launch sequence; the loop has not run yet.
    AppDelegate& launch(std::vector<std::string> arguments = {});
    // A launch that follows an update installed while the node was stopped: no node is started.
    AppDelegate& launchWithoutNode(std::vector<std::string> arguments = {});

    // Directory listing `listed` nodes and taking announcements; a node on the manifest's genesis
    // with `peers` peers.
    void answerAsHealthy(int peers = 2, int listed = 5);
    // Launches with everything answering and runs until the first refresh has shown the node running.
    void launchRunning();

    std::string nodeProgram() const { return resources + "/orvek-node"; }
    std::string runtimeProgram() const { return resources + "/connectivity/orvek-network-runtime"; }
    // The last node launched, and the last connectivity runtime; absent before the first.
    std::shared_ptr<FakeChild> node() const { return lastOf(nodeProgram()); }
    std::shared_ptr<FakeChild> runtime() const { return lastOf(runtimeProgram()); }
    std::string dataFile(const std::string& name) const { return data + "/" + name; }

    std::shared_ptr<FakeChild> lastOf(const std::string& program) const {
        auto children = processes.childrenOf(program);
        return children.empty() ? nullptr : children.back();
    }

    std::string root;       // the temporary folder, removed after the test
    std::string resources;  // root/lib/orvek-menu-node
    std::string data;       // nested below root; does not exist before the launch
    Json manifest;
    Result<DirectorySettings> directory = directorySettings(std::nullopt);
    std::unique_ptr<AppDelegate> app;
};

}  // namespace orvek::fake
