/*
 * Makes a unique folder under /tmp and points both XDG variables at subpaths that it does not
 * create. Destruction restores the environment, then deletes the tree.
 */
#include "support/temp_config_home.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vexlo_test {

TempConfigHome::TempConfigHome()
{
    char pattern[] = "/tmp/vexlo-config-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    m_config = m_root + "/config";
    if (const char* value = std::getenv("XDG_CONFIG_HOME"))
        m_saved = value;
    if (const char* value = std::getenv("XDG_DATA_HOME"))
        m_savedData = value;
    ::setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", DataPath().c_str(), 1);
}

TempConfigHome::~TempConfigHome()
{
    // An empty optional means the variable was unset, which differs from set but empty.
    if (m_saved)
        ::setenv("XDG_CONFIG_HOME", m_saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (m_savedData)
        ::setenv("XDG_DATA_HOME", m_savedData->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

}  // namespace vexlo_test
