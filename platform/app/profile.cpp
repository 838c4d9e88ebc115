// Settings profile on top of the INI file: integers are written as decimal text.
#include "platform/app/profile.h"

#include "platform/app/win_app.h"
#include "platform/store/ini_file.h"

#include <charconv>
#include <cstdio>
#include <mutex>

namespace {

std::mutex& HookMutex()
{
    static std::mutex m;
    return m;
}

ProfileWarningHook& Hook()
{
    static ProfileWarningHook hook;
    return hook;
}

std::optional<CIniDocument> ReadProfile()
{
    std::string path = ProfilePath();
    if (path.empty())
        return std::nullopt;
    return ReadIniFile(path);
}

// Decimal text in the 32-bit signed range (a leading '+' allowed); anything else
// gives the default.
int ParseProfileInt(const std::optional<std::string>& text, int nDefault)
{
    if (!text || text->empty())
        return nDefault;
    const char* first = text->data();
    const char* last = first + text->size();
    if (*first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    int value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last)
        return nDefault;
    return value;
}

} // namespace

std::string ProfilePath() { return AfxGetProfilePath(); }

CProfileSection::CProfileSection(std::string_view section) : m_section(section), m_doc(ReadProfile()) {}

std::optional<std::string> CProfileSection::Get(std::string_view entry) const
{
    return m_doc ? m_doc->Get(m_section, entry) : std::nullopt;
}

int CProfileSection::GetInt(std::string_view entry, int nDefault) const
{
    return ParseProfileInt(Get(entry), nDefault);
}

std::string CProfileSection::GetString(std::string_view entry, std::string_view sDefault) const
{
    std::optional<std::string> text = Get(entry);
    return text ? *text : std::string(sDefault);
}

int GetProfileInt(std::string_view section, std::string_view entry, int nDefault)
{
    return CProfileSection(section).GetInt(entry, nDefault);
}

std::string GetProfileString(std::string_view section, std::string_view entry, std::string_view sDefault)
{
    return CProfileSection(section).GetString(entry, sDefault);
}

void SetProfileWarningHook(ProfileWarningHook hook)
{
    std::lock_guard lock(HookMutex());
    Hook() = std::move(hook);
}

void ReportProfileWarning(const std::string& text)
{
    ProfileWarningHook hook;
    {
        std::lock_guard lock(HookMutex());
        hook = Hook();
    }
    if (hook)
        hook(text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

BOOL WriteProfileInt(std::string_view section, std::string_view entry, int nValue)
{
    return WriteProfileString(section, entry, std::to_string(nValue));
}

BOOL WriteProfileString(std::string_view section, std::string_view entry, std::string_view value)
{
    return WriteProfileEntries(section, {{std::string(entry), std::string(value)}});
}

BOOL WriteProfileEntries(std::string_view section, const ProfileEntries& entries, std::string* reason)
{
    std::string refused;  // set by the change
    std::string why;      // set by the file
    const bool ok = UpdateIniFile(
        ProfilePath(),
        [&](CIniDocument& doc) {
            for (const auto& [entry, value] : entries) {
                if (!doc.Set(section, entry, value)) {
                    refused = "the section or entry name cannot be stored: [" + std::string(section) + "] " + entry;
                    return false;
                }
            }
            return true;
        },
        false, &why);
    if (!ok) {
        if (reason)
            *reason = refused.empty() ? why : refused;
        ReportProfileWarning("settings not saved: " + (refused.empty() ? why : refused));
    }
    return ok ? TRUE : FALSE;
}
