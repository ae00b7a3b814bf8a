#pragma once
// Waiting on the Qt loop, temporary folders and pipes for the integration tests.
#include <chrono>
#include <functional>
#include <string>

namespace itest {

using namespace std::chrono_literals;

// Runs the Qt loop until `done()` holds; false if `limit` passes first.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Both ends close-on-exec, as everything the application opens.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeWriteEnd();

    // Reads until what has arrived contains `needle`; returns all of it, or what came before the limit.
    std::string readUntil(const std::string& needle, std::chrono::milliseconds limit = 10s);

private:
    int fds_[2] = {-1, -1};
    std::string buffered_;
};

}  // namespace itest
