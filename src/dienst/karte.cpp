#include "dienst/karte.hpp"

#include <string>

namespace {

constexpr std::string_view PAGE_NAME = "index.html";

struct Ending {
    std::string_view suffix;
    const char* content_type;
};

constexpr Ending ENDINGS[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
};

Response file_response(const EmbeddedFile& file) {
    return {200, page_content_type(file.name), std::string(file.bytes)};
}

}  // namespace

const EmbeddedFile* find_embedded_file(std::string_view name) {
    for (const EmbeddedFile& file : embedded_files()) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

const char* page_content_type(std::string_view name) {
    for (const Ending& e : ENDINGS) {
        if (name.ends_with(e.suffix)) return e.content_type;
    }
    return "application/octet-stream";
}

Response serve_page() {
    const EmbeddedFile* page = find_embedded_file(PAGE_NAME);
    if (page == nullptr) return text_response(404, "not found");
    return file_response(*page);
}

Response serve_page_file(std::string_view name) {
    const EmbeddedFile* file = find_embedded_file(name);
    if (file == nullptr) return text_response(404, "not found");
    return file_response(*file);
}
