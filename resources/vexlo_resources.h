// The module's resources besides the type library: the string table, menu 201 and
// the version information, as data the module looks up by id (the counterpart of a
// resource script). Immutable; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// String table.
inline constexpr unsigned IDS_VEXLO = 1;               // the control's user type name
inline constexpr unsigned IDS_VEXLO_PPG = 2;           // the property page's name
inline constexpr unsigned IDS_LEVELMETER = 3;          // a level-meter control (not used by the module)
inline constexpr unsigned IDS_LEVELMETER_PPG = 4;      // its property page (not used by the module)
inline constexpr unsigned IDS_VEXLO_PPG_CAPTION = 200; // the page's caption

// The text of a string resource; nullopt for an id the table does not have.
std::optional<std::string_view> LoadResourceString(unsigned id);

// Bitmaps of the module (their pixels: resources/vexlo_bitmaps.h).
inline constexpr unsigned IDB_VEXLO_TOOLBOX = 1;   // 16 x 15, the container's toolbox
inline constexpr unsigned IDB_VEXLO_DESIGN = 202;  // 111 x 45, the design-time image

// Dialog template of the property page.
inline constexpr unsigned IDD_PROPPAGE_VEXLO = 200;
inline constexpr unsigned IDC_PROPPAGE_ABOUT = 201;  // its "About" button

// Menu 201: nothing loads it; its ids are the control's window commands.
inline constexpr unsigned IDR_VEXLO_MENU = 201;
inline constexpr unsigned ID_NEW_TG = 32768;
inline constexpr unsigned ID_SEND_MODULE_VERSION = 32769;

struct MenuItemResource {
    unsigned id;
    std::string_view text;
};
struct MenuResource {
    unsigned id;
    std::string_view popup;  // the one popup's title
    std::span<const MenuItemResource> items;
};
// The menu of that id, or nullopt.
std::optional<MenuResource> LoadResourceMenu(unsigned id);

// The version information: FILEVERSION and PRODUCTVERSION 5.5.0.0, shown as "5.05".
struct VersionResource {
    std::uint16_t major;
    std::uint16_t minor;
    std::uint16_t build;
    std::uint16_t revision;
    std::string_view companyName;
    std::string_view fileDescription;
    std::string_view fileVersion;     // "5.05"
    std::string_view internalName;
    std::string_view originalFilename;
    std::string_view productName;
    std::string_view legalCopyright;
};
const VersionResource& ModuleVersionResource();
