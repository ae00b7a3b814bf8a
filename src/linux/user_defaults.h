#pragma once
// The person's preferences as a small JSON object of booleans, in the XDG configuration folder.
#include <string>

#include "platform/shell.h"

namespace orvek::linux_shell {

class JsonUserDefaults final : public platform::UserDefaults {
public:
    explicit JsonUserDefaults(std::string filePath);

    Value read(const std::string& key) override;
    void setBool(const std::string& key, bool value) override;
    void remove(const std::string& key) override;

    const std::string& filePath() const { return path_; }

private:
    std::string path_;
};

// $XDG_CONFIG_HOME/orvek-menu-node/defaults.json, where XDG_CONFIG_HOME counts only when it is an
// absolute path; otherwise $HOME/.config. Null stands for an unset variable.
std::string userDefaultsPath(const char* xdgConfigHome, const char* home);
// The same, from this process's environment (and the password database when HOME is unset).
std::string defaultUserDefaultsPath();

}  // namespace orvek::linux_shell
