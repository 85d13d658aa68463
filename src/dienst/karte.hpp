// The service's own map page: "/" and the files of the page under "/karte/", all carried in the
// executable (the table is generated at build time by cmake/einbetten.cmake).
#pragma once

#include <span>
#include <string_view>

#include "gemein/antwort.hpp"

// The prefix under which the page's script, style and images are served.
inline constexpr std::string_view PAGE_PREFIX = "/karte/";

struct EmbeddedFile {
    std::string_view name;   // e.g. "karte.js", "images/layers.png"
    std::string_view bytes;  // the file as it was at build time
};

// Every embedded file (generated source).
std::span<const EmbeddedFile> embedded_files();

// The file with exactly this name, or nullptr. Names are compared byte for byte with the table;
// nothing is ever looked up on disk.
const EmbeddedFile* find_embedded_file(std::string_view name);

// The content type for a file name by its ending; "application/octet-stream" for others.
const char* page_content_type(std::string_view name);

// 200 "text/html; charset=utf-8" with the page (route "/").
Response serve_page();

// The embedded file named by the rest of the path after PAGE_PREFIX, or 404 "not found".
Response serve_page_file(std::string_view name);
