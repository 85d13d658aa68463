#include "holen/abruf.hpp"

Result<std::string> fetch_bytes(const std::string& url) {
    return fail("holen gescheitert: " + url + " (noch nicht gebaut)");
}

Result<Json> fetch_json(const std::string& url) {
    auto body = fetch_bytes(url);
    if (!body) return std::unexpected(body.error());
    auto doc = parse_json(*body);
    if (!doc) return fail(url + ": " + doc.error().text);
    return doc;
}
