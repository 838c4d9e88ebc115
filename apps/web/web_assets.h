// The workstation page's files (HTML, CSS, JavaScript from apps/web/page/), compiled into
// the program at build time so that serving the page fetches nothing from anywhere.
// Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

struct WebAsset {
    std::string_view path;         // "/index.html", "/app.js", ...
    std::string_view contentType;  // "text/javascript; charset=utf-8", ...
    std::string_view body;
};

// Every embedded file, sorted by path.
std::span<const WebAsset> WebAssets();

// The file served at path ("/" is "/index.html"); null when there is none.
const WebAsset* FindWebAsset(std::string_view path);
