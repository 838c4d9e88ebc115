// INI-style text files of the per-user settings (the settings profile and the
// class registration store): a document that keeps every line it does not change,
// reading that never fails hard, and read-modify-write that replaces the file
// atomically. CIniDocument is a plain value (one thread at a time); the file
// functions are thread-safe and serialise writers across processes as well.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Section and entry names compare without regard to case, as registry keys do.
// The first section of a name is the one read and written; entries outside any
// section, comments and lines that are not understood are kept as they are.
// Values are written bare when they survive that, otherwise in double quotes
// with \\ \" \n \r \t and \xHH escapes (leading or trailing blanks, control
// characters, a leading quote).
class CIniDocument {
public:
    static CIniDocument Parse(std::string_view text);
    std::string Serialize() const;

    std::optional<std::string> Get(std::string_view section, std::string_view entry) const;
    bool HasSection(std::string_view section) const;
    std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;
    std::vector<std::string> Sections() const;
    // No section and no entry (blank lines and comments may remain).
    bool IsEmpty() const;

    // False (nothing changed) when a name cannot be stored: empty, blanks at an
    // end, control characters, '=' in an entry name, brackets in a section name,
    // an entry name starting with ';', '#' or '['.
    bool Set(std::string_view section, std::string_view entry, std::string_view value);
    // Adds an empty section unless it exists.
    bool AddSection(std::string_view section);
    bool RemoveEntry(std::string_view section, std::string_view entry);
    // Removes every section named `key` or below it ("key\..."), with all their
    // lines and the one empty line just before each (the separator AddSection
    // writes); returns how many section headers went.
    std::size_t RemoveTree(std::string_view key);

    static bool IsValidSectionName(std::string_view name);
    static bool IsValidEntryName(std::string_view name);

private:
    enum class Kind { section, entry, other };
    struct Line {
        Kind kind;
        std::string name;  // section or entry name; the verbatim text for `other`
        std::string value; // entry value, decoded
    };

    // Index of the first header of the section, or npos.
    std::size_t FindSection(std::string_view section) const;
    // One past the last line of the section starting at header index h.
    std::size_t SectionEnd(std::size_t h) const;

    std::vector<Line> m_lines;
    bool m_bom = false;
};

// $XDG_CONFIG_HOME (an absolute one only), else $HOME/.config, else the passwd
// home's .config; empty when no home can be found. Read at every call.
std::string ConfigHome();
// ConfigHome()/QMX, the folder of the per-user class registration store.
std::string QmxConfigFolder();

// Largest file that is read, and that a write may leave: what one writes the other
// can always read back.
inline constexpr std::size_t INI_FILE_MAX_SIZE = 1 << 20;

// The document in the file: an empty one when the file does not exist, nullopt
// when it exists but cannot be read (not a regular file, no permission, larger
// than INI_FILE_MAX_SIZE, a read error); why, when asked for, then says which.
std::optional<CIniDocument> ReadIniFile(const std::string& path, std::string* why = nullptr);

// Read-modify-write of the file: `change` edits the document and returns false to
// leave the file alone. Writers are serialised by a process-wide mutex and an
// advisory lock on the folder. The folder is made (mode 0700) if missing; the new
// file (mode 0600) is written beside the old one, synced and renamed over it. A
// file that is a symbolic link stays one: the write goes to its target, beside it.
// The writer holds an advisory lock on its temporary file until the rename; the
// temporary files of the same file that nobody holds locked (their writers were
// killed before the rename) are removed by the next write.
// With removeWhenEmpty, a document left without any line (comments of others stay)
// removes the file instead. False, with the file as it was, when it could not be read (it is
// never replaced with what could not be read), when the change refused, when the
// result would exceed INI_FILE_MAX_SIZE, or when it could not be written; why,
// when asked for, then says which (empty when the change refused).
bool UpdateIniFile(const std::string& path, const std::function<bool(CIniDocument&)>& change,
                   bool removeWhenEmpty = false, std::string* why = nullptr);
