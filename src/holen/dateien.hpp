// Where things live and what the files are called: the cache directory, the places file, every
// file name and path in the cache directory, the one writer of whole files, and the small
// read-side helpers. Any thread may call these; none takes a lock.
//
// Files are written under a temporary name in the same directory and renamed over the final
// name, so a reader (another thread, or the next start after a crash) sees either the old file
// or the whole new one, never a part. Temporary names start with ".schreiben-" and never with a
// cache prefix; the start-up sweep removes stale ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gemein/ergebnis.hpp"
#include "gemein/kartennetz.hpp"

// $HOME (or /home/user when unset or not UTF-8) joined with "MyDocs/tropfblick" and "cache".
// Recomputed from the environment on every call; never created here.
std::string cache_dir();

// "cities.json" beside the running executable if that entry exists, else
// "/opt/tropfblick/cities.json" (whether or not it exists).
std::string cities_path();

// Joins two path components, inserting '/' only when needed; an absolute `b` replaces `a`.
std::string join_path(const std::string& a, const std::string& b);

// The grid of each forecast model has a file of its own, so that a grid is never used for the
// other model; the start-up sweep keeps both.
inline constexpr const char* GRID_FILE_NAME = "grid.json";                    // nwp-v1-1h-2500m
inline constexpr const char* GRID_V2_FILE_NAME = "grid_nwp-v2-1h-1km.json";   // nwp-v2-1h-1km
// The last good answer of the official warnings (warnungen/), with the time it was current
// as its modification time.
inline constexpr const char* WARNINGS_FILE_NAME = "warnings.json";

std::string osm_tile_name(const Tile& tile);                        // osm_{z}_{x}_{y}.png
// The companion record of a base-map tile (its validators and lifetime): the tile's name and
// ".meta", e.g. osm_5_17_11.png.meta. The start-up sweep keeps it while its tile exists.
std::string tile_record_name(std::string_view tile_name);
std::string radar_tile_name(std::int64_t t, const Tile& tile);      // rv_{t}_{z}_{x}_{y}.png
std::string forecast_image_name(std::int64_t t);                                              // fcst_{t}.png
std::string station_file_name(std::int64_t t);                                                // temps_{t}.json
std::string nowcast_image_name(std::int64_t run, std::int64_t t);  // nowcast_{run}_{t}.png

// cache_dir() joined with the name, worked out afresh on every call.
std::string cache_path(std::string_view name);

std::string forecast_image_path(std::int64_t t);  // <cache>/fcst_{t}.png
std::string station_file_path(std::int64_t t);    // <cache>/temps_{t}.json

// What a name in the cache directory stands for, told by how it begins: a name that merely
// begins with "fcst_" counts as a forecast image. The names above all give their own kind.
// A name that begins with "osm_" and ends with ".meta" is a base-map tile's record.
enum class CacheFileKind {
    base_tile,
    base_tile_record,
    radar_tile,
    forecast_image,
    station_file,
    nowcast_image,
    grid_file,
    warnings_file,
    write_temporary,
    other
};
CacheFileKind cache_file_kind(std::string_view name);

// Radar tiles, forecast images, station files, nowcast images and the warnings file: the kinds that the
// start-up sweep deletes once they are older than four hours. Base-map tiles and the grid files stay.
bool expires_with_age(CacheFileKind kind);

// Creates or replaces the whole file at `path` (mode 0666 less the umask), atomically.
// Error: the operating system's error text.
Status write_file_atomic(const std::string& path, std::string_view bytes);

// True for the names write_file_atomic uses for its temporaries.
bool is_write_temporary_name(std::string_view name);

// The whole file. Error: the operating system's error text (also for a directory).
Result<std::string> read_file(const std::string& path);

// A file's bytes and its modification time (whole seconds since 1970, rounded down).
struct StampedFile {
    std::string bytes;
    std::int64_t mtime_secs = 0;
};
// read_file with the modification time of the file read (no further system call).
Result<StampedFile> read_file_stamped(const std::string& path);

// Sets the file's modification time to now. Error: the operating system's error text.
Status touch_file(const std::string& path);

// The presence test of the tile cache: the file's metadata can be read.
bool file_present(const std::string& path);

// Whole seconds since the file was last modified (fractions dropped), measured against now_ns
// (nanoseconds since 1970). Nothing when the metadata cannot be read or the time lies ahead.
std::optional<std::int64_t> file_age_seconds(const std::string& path, std::int64_t now_ns);
