// The module's string table, menu and version information.
#include "resources/vexlo_resources.h"

#include <array>
#include <utility>

namespace {

// The size is spelled out: raising it without adding a row leaves a zero-filled entry, and id 0
// would then be found with an empty text.
constexpr std::array<std::pair<unsigned, std::string_view>, 5> kStrings{{
    {IDS_VEXLO, "QMX_Vexlo Control"},
    {IDS_VEXLO_PPG, "Vexlo Property Page"},
    {IDS_LEVELMETER, "QMX_LevelMeter Control"},
    {IDS_LEVELMETER_PPG, "LevelMeter Property Page"},
    {IDS_VEXLO_PPG_CAPTION, "General"},
}};

constexpr std::array<MenuItemResource, 2> kMenuItems{{
    {ID_NEW_TG, "New telegram"},
    {ID_SEND_MODULE_VERSION, "SendModuleVersion"},
}};

// Filled by position, so the order must follow the struct's fields; the text "5.05" is not derived
// from the numbers 5, 5, 0, 0 and changes separately.
constexpr VersionResource kVersion{
    5, 5, 0, 0,
    "QMX",
    "Vexlo ActiveX-Steuerelement-Modul",
    "5.05",
    "VEXLO",
    "VEXLO.so",
    "Vexlo ActiveX-Steuerelement-Modul",
    "Copyright (C) QMX",
};

} // namespace

std::optional<std::string_view> LoadResourceString(unsigned id)
{
    // Ids are sparse, hence a scan and not an index: 200 matches at the fifth row.
    for (const auto& [key, text] : kStrings)
        if (key == id)
            return text;
    return std::nullopt;
}

std::optional<MenuResource> LoadResourceMenu(unsigned id)
{
    if (id != IDR_VEXLO_MENU)
        return std::nullopt;
    // The items are a view of the static table, so the returned copy stays valid.
    return MenuResource{IDR_VEXLO_MENU, "Vexlo", kMenuItems};
}

const VersionResource& ModuleVersionResource() { return kVersion; }
