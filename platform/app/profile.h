// The module's settings profile (the application profile of the original
// platform): integer and text entries in sections such as "Interfaces\TcpIp", kept
// in the file that the module's application object names (platform/app/win_app.h):
// $XDG_CONFIG_HOME/<registry key>/<module name>.ini, so $XDG_CONFIG_HOME/QMX/VEXLO.ini
// for the control. Part of each module, like its application object. The path is
// resolved at every call. Thread-safe; every write replaces the file
// atomically and keeps all other sections, entries and unreadable lines.
#pragma once

#include "platform/base/types.h"
#include "platform/store/ini_file.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The file the profile lives in; empty when the module has no application object,
// failed to start, or no home folder can be found.
std::string ProfilePath();

// The stored integer (decimal text in the 32-bit signed range); nDefault when the
// entry is missing, is not such a number, or the file cannot be read.
int GetProfileInt(std::string_view section, std::string_view entry, int nDefault);

// The stored text; the default when the entry is missing or the file cannot be read.
std::string GetProfileString(std::string_view section, std::string_view entry, std::string_view sDefault = {});

// How long ago the file must have last changed for its document to be kept between
// readings (5 s). Tests shorten it to see the kept document answer.
void SetProfileSettleTime(std::chrono::milliseconds settle);

// One reading of a section: the file is read and parsed once, and its entries then
// answer as GetProfileInt and GetProfileString would have at that moment. For a
// caller that reads several entries together (a link's settings at every Open).
// While the file stays as it was (same inode, size, modification and change times,
// and last changed more than a few seconds before it was read), the document read
// last answers without the file being read again. A plain value: one thread at a time.
class CProfileSection {
public:
    explicit CProfileSection(std::string_view section);
    int GetInt(std::string_view entry, int nDefault) const;
    std::string GetString(std::string_view entry, std::string_view sDefault = {}) const;

private:
    std::optional<std::string> Get(std::string_view entry) const;

    std::string m_section;
    std::shared_ptr<const CIniDocument> m_doc;  // null: no file path, or the file cannot be read
};

// TRUE when the value was stored. FALSE, with the file as it was and the reason
// told to the warning hook, when the section or entry name cannot be stored (see
// CIniDocument), the file exists but cannot be read, the file would grow beyond
// what can be read back (1 MiB), or it cannot be written.
BOOL WriteProfileInt(std::string_view section, std::string_view entry, int nValue);
BOOL WriteProfileString(std::string_view section, std::string_view entry, std::string_view value);
// Several entries of one section in one write: all are stored, or none (as above).
// reason, when asked for, also gets why nothing was stored (the text after
// "settings not saved: ").
using ProfileEntries = std::vector<std::pair<std::string, std::string>>;
BOOL WriteProfileEntries(std::string_view section, const ProfileEntries& entries, std::string* reason = nullptr);

// Where the reason for a write that did not happen goes ("settings not saved: ...").
// The default writes the text and a line end to standard error, which is where the
// programs' users see it; a host library may pass it on (a null hook restores the
// default). Called on the writing thread; set it before writers run.
using ProfileWarningHook = std::function<void(const std::string& text)>;
void SetProfileWarningHook(ProfileWarningHook hook);
// Hands a text to the warning hook (for callers that refuse a value themselves).
void ReportProfileWarning(const std::string& text);
