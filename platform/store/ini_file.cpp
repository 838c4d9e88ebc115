// INI parsing and atomic replacement. Lines end with "\n"; sections and entries
// are written back without a "\r" before it. A UTF-8 byte order mark at the start
// is kept for the next write.
#include "platform/store/ini_file.h"
#include "platform/base/text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kMaxFileSize = INI_FILE_MAX_SIZE;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// `name` is `key` itself or a section below it ("key\...").
bool InTree(std::string_view name, std::string_view key)
{
    if (SameName(name, key))
        return true;
    return name.size() > key.size() && name[key.size()] == '\\' && SameName(name.substr(0, key.size()), key);
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool HasControl(std::string_view s)
{
    for (char c : s)
        if (IsControl(c))
            return true;
    return false;
}

bool NeedsQuotes(std::string_view v)
{
    if (v.empty())
        return false;
    return IsBlank(v.front()) || IsBlank(v.back()) || v.front() == '"' || HasControl(v);
}

std::string EncodeValue(std::string_view v)
{
    if (!NeedsQuotes(v))
        return std::string(v);
    std::string out = "\"";
    for (char c : v) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (IsControl(c)) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// A quoted value is decoded; an escape that is not one of ours stays as written.
std::string DecodeValue(std::string_view raw)
{
    std::string_view v = Trim(raw);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"')
        return std::string(v);
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        char e = i + 1 < v.size() ? v[i + 1] : '\0';
        if (c != '\\' || e == '\0') {
            out += c;
            continue;
        }
        switch (e) {
        case '\\': out += '\\'; ++i; break;
        case '"': out += '"'; ++i; break;
        case 'n': out += '\n'; ++i; break;
        case 'r': out += '\r'; ++i; break;
        case 't': out += '\t'; ++i; break;
        case 'x':
            if (i + 3 < v.size() && HexDigitValue(v[i + 2]) >= 0 && HexDigitValue(v[i + 3]) >= 0) {
                out += static_cast<char>(HexDigitValue(v[i + 2]) * 16 + HexDigitValue(v[i + 3]));
                i += 3;
            } else {
                out += c;
            }
            break;
        default: out += c; break;
        }
    }
    return out;
}

} // namespace

// ---- Document -----------------------------------------------------------------

bool CIniDocument::IsValidSectionName(std::string_view name)
{
    if (name.empty() || IsBlank(name.front()) || IsBlank(name.back()) || HasControl(name))
        return false;
    return name.find_first_of("[]") == std::string_view::npos;
}

bool CIniDocument::IsValidEntryName(std::string_view name)
{
    if (name.empty() || IsBlank(name.front()) || IsBlank(name.back()) || HasControl(name))
        return false;
    if (name.front() == ';' || name.front() == '#' || name.front() == '[')
        return false;
    return name.find('=') == std::string_view::npos;
}

CIniDocument CIniDocument::Parse(std::string_view text)
{
    CIniDocument doc;
    if (text.substr(0, kBom.size()) == kBom) {
        doc.m_bom = true;
        text.remove_prefix(kBom.size());
    }
    bool inSection = false;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        // Lines not understood are written back byte for byte, "\r" included.
        Line parsed{Kind::other, std::string(raw), {}};
        std::string_view t = Trim(line);
        if (line.find('\0') != std::string_view::npos) {
            // Damaged: kept as it is, understood as nothing.
        } else if (!t.empty() && t.front() == '[' && t.back() == ']') {
            std::string_view name = Trim(t.substr(1, t.size() - 2));
            if (IsValidSectionName(name)) {
                parsed = {Kind::section, std::string(name), {}};
                inSection = true;
            }
        } else if (inSection && !t.empty() && t.front() != ';' && t.front() != '#') {
            std::size_t eq = t.find('=');
            if (eq != std::string_view::npos) {
                std::string_view name = Trim(t.substr(0, eq));
                if (IsValidEntryName(name))
                    parsed = {Kind::entry, std::string(name), DecodeValue(t.substr(eq + 1))};
            }
        }
        doc.m_lines.push_back(std::move(parsed));
    }
    return doc;
}

std::string CIniDocument::Serialize() const
{
    std::string out;
    if (m_bom)
        out += kBom;
    for (const Line& l : m_lines) {
        switch (l.kind) {
        case Kind::section: out += "[" + l.name + "]"; break;
        case Kind::entry: out += l.name + "=" + EncodeValue(l.value); break;
        case Kind::other: out += l.name; break;
        }
        out += '\n';
    }
    return out;
}

std::size_t CIniDocument::FindSection(std::string_view section) const
{
    for (std::size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].kind == Kind::section && SameName(m_lines[i].name, section))
            return i;
    return std::string::npos;
}

std::size_t CIniDocument::SectionEnd(std::size_t h) const
{
    std::size_t i = h + 1;
    while (i < m_lines.size() && m_lines[i].kind != Kind::section)
        ++i;
    return i;
}

std::optional<std::string> CIniDocument::Get(std::string_view section, std::string_view entry) const
{
    std::size_t h = FindSection(section);
    if (h == std::string::npos)
        return std::nullopt;
    for (std::size_t i = h + 1, end = SectionEnd(h); i < end; ++i)
        if (m_lines[i].kind == Kind::entry && SameName(m_lines[i].name, entry))
            return m_lines[i].value;
    return std::nullopt;
}

bool CIniDocument::HasSection(std::string_view section) const { return FindSection(section) != std::string::npos; }

std::vector<std::pair<std::string, std::string>> CIniDocument::Entries(std::string_view section) const
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t h = FindSection(section);
    if (h == std::string::npos)
        return out;
    for (std::size_t i = h + 1, end = SectionEnd(h); i < end; ++i)
        if (m_lines[i].kind == Kind::entry)
            out.emplace_back(m_lines[i].name, m_lines[i].value);
    return out;
}

std::vector<std::string> CIniDocument::Sections() const
{
    std::vector<std::string> out;
    for (const Line& l : m_lines)
        if (l.kind == Kind::section)
            out.push_back(l.name);
    return out;
}

bool CIniDocument::IsEmpty() const
{
    for (const Line& l : m_lines)
        if (l.kind != Kind::other)
            return false;
    return true;
}

bool CIniDocument::AddSection(std::string_view section)
{
    if (!IsValidSectionName(section))
        return false;
    if (FindSection(section) != std::string::npos)
        return true;
    // A blank line between sections. It belongs to the new section: RemoveTree takes
    // it away with it, so adding and removing a section leaves the text as it was,
    // which is why it is added even after a blank line.
    if (!m_lines.empty())
        m_lines.push_back({Kind::other, {}, {}});
    m_lines.push_back({Kind::section, std::string(section), {}});
    return true;
}

bool CIniDocument::Set(std::string_view section, std::string_view entry, std::string_view value)
{
    if (!IsValidSectionName(section) || !IsValidEntryName(entry))
        return false;
    AddSection(section);
    std::size_t h = FindSection(section);
    std::size_t end = SectionEnd(h);
    std::size_t insertAt = h + 1;
    for (std::size_t i = h + 1; i < end; ++i) {
        if (m_lines[i].kind != Kind::entry)
            continue;
        if (SameName(m_lines[i].name, entry)) {
            m_lines[i].value = std::string(value);
            return true;
        }
        insertAt = i + 1;
    }
    // After the section's last entry, so that comments and blank lines that
    // separate it from the next section stay where they are.
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                   Line{Kind::entry, std::string(entry), std::string(value)});
    return true;
}

bool CIniDocument::RemoveEntry(std::string_view section, std::string_view entry)
{
    std::size_t h = FindSection(section);
    if (h == std::string::npos)
        return false;
    for (std::size_t i = h + 1, end = SectionEnd(h); i < end; ++i) {
        if (m_lines[i].kind == Kind::entry && SameName(m_lines[i].name, entry)) {
            m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

std::size_t CIniDocument::RemoveTree(std::string_view key)
{
    std::size_t removed = 0;
    std::vector<Line> kept;
    kept.reserve(m_lines.size());
    bool dropping = false;
    for (Line& l : m_lines) {
        if (l.kind == Kind::section) {
            dropping = InTree(l.name, key);
            removed += dropping ? 1 : 0;
            // The blank line just before a section is the one AddSection put there.
            if (dropping && !kept.empty() && kept.back().kind == Kind::other && kept.back().name.empty())
                kept.pop_back();
        }
        if (!dropping)
            kept.push_back(std::move(l));
    }
    m_lines = std::move(kept);
    return removed;
}

// ---- Files ----------------------------------------------------------------------

namespace {

std::mutex& WriterMutex()
{
    static std::mutex m;
    return m;
}

// Closes a descriptor at scope end.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir &&
        pw.pw_dir[0] == '/')
        return pw.pw_dir;
    return {};
}

// mkdir -p with mode 0700 for what it creates; existing folders are left as they are.
bool MakeFolders(const std::string& path)
{
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// "what path: the system's reason", from errno.
std::string Failure(const char* what, const std::string& path)
{
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Our temporary files: the file's name, ".tmp" and the six letters or digits that
// mkstemp puts in place of "XXXXXX".
constexpr std::string_view kTempInfix = ".tmp";
constexpr std::size_t kTempRandom = 6;

std::string NameOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsTempNameOf(std::string_view name, std::string_view file)
{
    if (name.size() != file.size() + kTempInfix.size() + kTempRandom || !name.starts_with(file) ||
        name.substr(file.size(), kTempInfix.size()) != kTempInfix)
        return false;
    for (char c : name.substr(file.size() + kTempInfix.size()))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// A writer holds an advisory lock on its temporary file from its creation until the
// rename (or the unlink) is done; the lock goes with the writer when it dies. So a
// temporary file that can be locked belongs to nobody any more: its writer was killed
// before its rename.
//
// Creates the temporary file beside path and locks it. A cleaner may take the file
// between its creation and the lock: the file is unlinked then, and another name is
// tried. Where the file system has no such locks the file is written unlocked (and
// the cleaner, which cannot lock either, leaves every one alone).
int CreateLockedTemp(const std::string& path, std::string& tmp)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = path + std::string(kTempInfix) + std::string(kTempRandom, 'X');
        const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0)
            return -1;
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat st;
        if (locked != 0 || (::fstat(fd, &st) == 0 && st.st_nlink > 0))
            return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

bool ReplaceFile(const std::string& path, const std::string& data, std::string& why)
{
    // Beside the file, so that the rename stays within one file system.
    const std::string folder = FolderOf(path);
    std::string tmp;
    Fd file{CreateLockedTemp(path, tmp)};
    if (file.fd < 0) {
        why = Failure("cannot create a file beside", path);
        return false;
    }
    // The descriptor, and with it the lock, is kept until the rename is done.
    const bool ok = ::fchmod(file.fd, 0600) == 0 && WriteAll(file.fd, data) && ::fsync(file.fd) == 0;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        why = Failure("cannot write", path);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself must survive a crash too.
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    return true;
}

// Removes the temporary files of path that writers killed before their rename left
// behind: names of our pattern, regular files, that no writer holds locked. Best
// effort: what cannot be opened, locked or removed stays.
void RemoveStaleTemps(const std::string& path)
{
    const std::string file = NameOf(path);
    DIR* dir = ::opendir(FolderOf(path).c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (IsTempNameOf(entry->d_name, file))
            names.emplace_back(entry->d_name);
    const int dirFd = ::dirfd(dir);
    for (const std::string& name : names) {
        Fd temp{::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
        struct stat held, now;
        if (temp.fd < 0 || ::fstat(temp.fd, &held) != 0 || !S_ISREG(held.st_mode) ||
            ::flock(temp.fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the file that was locked: a writer that renamed it away and let go of
        // it leaves the name to nobody, or to a new writer's file.
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino)
            ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::closedir(dir);
}

// The file a path names once every symbolic link on its last part is followed (a
// dotfiles setup links VEXLO.ini elsewhere); the path itself when it is no link.
// A link that points nowhere names the file it would point to.
bool ResolveFileLinks(const std::string& path, std::string& target, std::string& why)
{
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0) {
            why = Failure("cannot follow the link", target);
            return false;
        }
        link.resize(static_cast<std::size_t>(n));
        target = !link.empty() && link.front() == '/' ? link : FolderOf(target) + "/" + link;
    }
    why = "too many symbolic links from " + path;
    return false;
}

} // namespace

std::string ConfigHome()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return xdg;
    std::string home = HomeFolder();
    if (home.empty())
        return {};
    return home + "/.config";
}

std::string QmxConfigFolder()
{
    std::string home = ConfigHome();
    return home.empty() ? std::string() : home + "/QMX";
}

std::optional<CIniDocument> ReadIniFile(const std::string& path, std::string* why)
{
    auto fail = [&](std::string reason) -> std::optional<CIniDocument> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        if (errno == ENOENT)
            return CIniDocument();
        return fail(Failure("cannot read", path));
    }
    struct stat st;
    if (::fstat(file.fd, &st) != 0)
        return fail(Failure("cannot read", path));
    if (!S_ISREG(st.st_mode))
        return fail(path + " is not a regular file");
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize)
        return fail(path + " is larger than 1 MiB");
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(Failure("cannot read", path));
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileSize)
            return fail(path + " is larger than 1 MiB");
    }
    return CIniDocument::Parse(text);
}

bool UpdateIniFile(const std::string& path, const std::function<bool(CIniDocument&)>& change, bool removeWhenEmpty,
                   std::string* why)
{
    std::string reason;
    auto fail = [&](std::string text) {
        if (why)
            *why = std::move(text);
        return false;
    };
    if (path.empty())
        return fail("no home folder for the settings");
    std::lock_guard lock(WriterMutex());
    std::string folder = FolderOf(path);
    if (!MakeFolders(folder))
        return fail(Failure("cannot make the folder", folder));
    // Other processes: an advisory lock on the folder for the whole read-modify-write.
    Fd folderLock{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folderLock.fd < 0)
        return fail(Failure("cannot open the folder", folder));
    while (::flock(folderLock.fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return fail(Failure("cannot lock the folder", folder));

    std::string target;
    if (!ResolveFileLinks(path, target, reason))
        return fail(reason);
    // Writers of this file that were killed before their rename left their
    // temporary files beside it; a live writer's is locked and stays.
    RemoveStaleTemps(target);
    std::optional<CIniDocument> doc = ReadIniFile(target, &reason);
    if (!doc)
        return fail(reason + "; it is left as it is");
    if (!change(*doc))
        return fail("");
    // Only a document with nothing left at all goes: comments of others stay.
    if (removeWhenEmpty && doc->Serialize().empty()) {
        if (::unlink(target.c_str()) == 0 || errno == ENOENT)
            return true;
        return fail(Failure("cannot remove", target));
    }
    const std::string text = doc->Serialize();
    // What the reader would refuse is never written: the file would be lost for both.
    if (text.size() > kMaxFileSize)
        return fail(target + " would be larger than 1 MiB");
    if (!ReplaceFile(target, text, reason))
        return fail(reason);
    return true;
}
