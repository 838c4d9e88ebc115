// A temporary settings folder for one test: XDG_CONFIG_HOME (and XDG_DATA_HOME, where
// the caller history goes) point into a fresh temporary folder while the object
// lives, so no test touches a real profile.
// Create it before any thread that reads the profile starts; one per process at a time.
#pragma once

#include <optional>
#include <string>

namespace vexlo_test {

class TempConfigHome {
public:
    TempConfigHome();
    // Restores XDG_CONFIG_HOME and removes the folder with everything in it.
    ~TempConfigHome();
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    // The folder XDG_CONFIG_HOME names (it may not exist yet).
    const std::string& Path() const { return m_config; }
    // The folder XDG_DATA_HOME names (it may not exist yet).
    std::string DataPath() const { return m_root + "/data"; }

private:
    std::string m_root;
    std::string m_config;
    std::optional<std::string> m_saved;
    std::optional<std::string> m_savedData;
};

}  // namespace vexlo_test
