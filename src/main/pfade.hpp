// Where things live: the cache directory and the places file.
#pragma once

#include <string>

// $HOME (or /home/user when unset or not UTF-8) joined with "MyDocs/tropfblick" and "cache".
// Recomputed from the environment on every call; never created here.
std::string cache_dir();

// "cities.json" beside the running executable if that entry exists, else
// "/opt/tropfblick/cities.json" (whether or not it exists).
std::string cities_path();

// Joins two path components, inserting '/' only when needed; an absolute `b` replaces `a`.
std::string join_path(const std::string& a, const std::string& b);
