// Settings profile on top of the INI file: integers are written as decimal text.
#include "platform/app/profile.h"

#include "platform/app/win_app.h"
#include "platform/store/ini_file.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/stat.h>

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

// What tells one state of the file from another. The change time cannot be set by
// anyone and moves with every write, rename or mode change.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const
    {
        return device == o.device && inode == o.inode && mode == o.mode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<FileStamp> StampOf(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

// A file changed this recently may change again within the same tick of the file
// system's clock (seconds on some) without its stamp showing it: not kept.
std::atomic<long long> g_settleMs{5000};

bool Settled(const FileStamp& stamp)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long changedMs = static_cast<long long>(stamp.changed.tv_sec) * 1000 + stamp.changed.tv_nsec / 1000000;
    const long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return changedMs + g_settleMs.load() < nowMs;
}

// The document last read, kept while the file's stamp stays the same, so that an
// Open costs one stat instead of opening, reading and parsing the file again.
struct ProfileCache {
    std::mutex mutex;
    std::string path;
    FileStamp stamp;
    std::shared_ptr<const CIniDocument> doc;
};

ProfileCache& Cache()
{
    static ProfileCache cache;
    return cache;
}

std::shared_ptr<const CIniDocument> ReadProfile()
{
    std::string path = ProfilePath();
    if (path.empty())
        return nullptr;
    ProfileCache& cache = Cache();
    const std::optional<FileStamp> before = StampOf(path);
    if (before) {
        std::lock_guard lock(cache.mutex);
        if (cache.doc && cache.path == path && cache.stamp == *before)
            return cache.doc;
    }
    std::optional<CIniDocument> read = ReadIniFile(path);
    if (!read)
        return nullptr;
    auto doc = std::make_shared<const CIniDocument>(std::move(*read));
    // Kept only when nothing changed during the read and the file has settled.
    if (before && Settled(*before) && StampOf(path) == before) {
        std::lock_guard lock(cache.mutex);
        cache.path = std::move(path);
        cache.stamp = *before;
        cache.doc = doc;
    }
    return doc;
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

void SetProfileSettleTime(std::chrono::milliseconds settle) { g_settleMs.store(settle.count()); }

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
