// A temporary settings folder for one test: XDG_CONFIG_HOME points into a fresh
// temporary folder while the object lives, so no test touches a real profile.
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

private:
    std::string m_root;
    std::string m_config;
    std::optional<std::string> m_saved;
};

}  // namespace vexlo_test
