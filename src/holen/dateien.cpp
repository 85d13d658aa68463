#include "holen/dateien.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "gemein/deskriptor.hpp"
#include "gemein/text.hpp"

namespace {

constexpr std::string_view TEMPORARY_PREFIX = ".schreiben-";

// The name of each kind of cache file; a kind is told by the text before the first slot.
constexpr std::string_view OSM_TILE_PATTERN = "osm_{}_{}_{}.png";
constexpr std::string_view RADAR_TILE_PATTERN = "rv_{}_{}_{}_{}.png";
constexpr std::string_view FORECAST_IMAGE_PATTERN = "fcst_{}.png";
constexpr std::string_view STATION_FILE_PATTERN = "temps_{}.json";
constexpr std::string_view NOWCAST_IMAGE_PATTERN = "nowcast_{}_{}.png";
constexpr std::string_view TILE_RECORD_SUFFIX = ".meta";

constexpr std::string_view prefix_of(std::string_view pattern) { return pattern.substr(0, pattern.find('{')); }

// The places file: beside the executable, else in the installation folder.
constexpr const char* PLACES_FILE_NAME = "cities.json";
constexpr const char* INSTALLED_PLACES_FILE = "/opt/tropfblick/cities.json";

// Appends `b` to the path `a` as join_path does.
void append_path(std::string& a, std::string_view b) {
    if (!b.empty() && b.front() == '/') a.clear();
    if (!a.empty() && a.back() != '/') a += '/';
    a += b;
}

constexpr std::string_view CACHE_BELOW_HOME[] = {"MyDocs/tropfblick", "cache"};

// cache_dir() with room for `extra` more bytes: a cached tile's path takes one allocation.
std::string cache_dir_with_room(std::size_t extra) {
    const char* home = std::getenv("HOME");
    std::string_view base = (home && is_valid_utf8(home)) ? std::string_view(home) : std::string_view("/home/user");
    std::string path;
    path.reserve(base.size() + CACHE_BELOW_HOME[0].size() + CACHE_BELOW_HOME[1].size() + 2 + extra);
    path = base;
    for (std::string_view part : CACHE_BELOW_HOME) append_path(path, part);
    return path;
}

}  // namespace

std::string join_path(const std::string& a, const std::string& b) {
    std::string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined = a;
    append_path(joined, b);
    return joined;
}

std::string cache_dir() { return cache_dir_with_room(0); }

std::string cities_path() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
        std::string exe(buf.data(), static_cast<std::size_t>(n));
        auto slash = exe.find_last_of('/');
        if (slash != std::string::npos) {
            std::string candidate = join_path(exe.substr(0, slash == 0 ? 1 : slash), PLACES_FILE_NAME);
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0) return candidate;
        }
    }
    return INSTALLED_PLACES_FILE;
}

std::string osm_tile_name(const Tile& tile) {
    return fill(OSM_TILE_PATTERN, tile.z, tile.x, tile.y);
}

std::string tile_record_name(std::string_view tile_name) {
    std::string name(tile_name);
    name += TILE_RECORD_SUFFIX;
    return name;
}

std::string radar_tile_name(std::int64_t t, const Tile& tile) {
    return fill(RADAR_TILE_PATTERN, t, tile.z, tile.x, tile.y);
}

std::string forecast_image_name(std::int64_t t) { return fill(FORECAST_IMAGE_PATTERN, t); }

std::string station_file_name(std::int64_t t) { return fill(STATION_FILE_PATTERN, t); }

std::string nowcast_image_name(std::int64_t run, std::int64_t t) { return fill(NOWCAST_IMAGE_PATTERN, run, t); }

std::string cache_path(std::string_view name) {
    std::string path = cache_dir_with_room(1 + name.size());
    append_path(path, name);
    return path;
}

std::string forecast_image_path(std::int64_t t) { return cache_path(forecast_image_name(t)); }
std::string station_file_path(std::int64_t t) { return cache_path(station_file_name(t)); }

CacheFileKind cache_file_kind(std::string_view name) {
    if (is_write_temporary_name(name)) return CacheFileKind::write_temporary;
    if (name.starts_with(prefix_of(OSM_TILE_PATTERN))) {
        return name.ends_with(TILE_RECORD_SUFFIX) ? CacheFileKind::base_tile_record : CacheFileKind::base_tile;
    }
    if (name.starts_with(prefix_of(RADAR_TILE_PATTERN))) return CacheFileKind::radar_tile;
    if (name.starts_with(prefix_of(FORECAST_IMAGE_PATTERN))) return CacheFileKind::forecast_image;
    if (name.starts_with(prefix_of(STATION_FILE_PATTERN))) return CacheFileKind::station_file;
    if (name.starts_with(prefix_of(NOWCAST_IMAGE_PATTERN))) return CacheFileKind::nowcast_image;
    if (name == GRID_FILE_NAME || name == GRID_V2_FILE_NAME) return CacheFileKind::grid_file;
    if (name == WARNINGS_FILE_NAME) return CacheFileKind::warnings_file;
    return CacheFileKind::other;
}

bool expires_with_age(CacheFileKind kind) {
    return kind == CacheFileKind::radar_tile || kind == CacheFileKind::forecast_image ||
           kind == CacheFileKind::station_file || kind == CacheFileKind::nowcast_image ||
           kind == CacheFileKind::warnings_file;
}

bool is_write_temporary_name(std::string_view name) { return name.starts_with(TEMPORARY_PREFIX); }

Status write_file_atomic(const std::string& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    std::string temporary = dir + std::string(TEMPORARY_PREFIX) + fill("{}-{}", ::getpid(), counter.fetch_add(1));

    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(os_error_text(errno));
    Status written = write_all(fd.get(), bytes);
    // Flush the data before the rename so that a power loss cannot leave a short file under the
    // final name.
    if (written && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
    if (Status closed = fd.close(); !closed && written) written = std::move(closed);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) ::unlink(temporary.c_str());
    return written;
}

Result<std::string> read_file(const std::string& path) {
    auto read = read_file_stamped(path);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->bytes);
}

Result<StampedFile> read_file_stamped(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error_text(errno));
    std::string out;
    // A regular file of known size is read in one call: asked for one byte more than its size,
    // the read that returns fewer bytes than asked has met the end of the file.
    struct stat st;
    std::size_t expected = 0;
    std::int64_t mtime = 0;
    if (::fstat(fd.get(), &st) == 0) {
        mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        if (S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<std::uint64_t>(st.st_size) < std::numeric_limits<std::size_t>::max()) {
            expected = static_cast<std::size_t>(st.st_size);
        }
    }
    std::size_t chunk = expected > 0 ? expected + 1 : 65536;
    std::size_t used = 0;
    while (true) {
        if (out.size() - used < chunk) {
            out.resize_and_overwrite(used + chunk, [](char*, std::size_t size) { return size; });  // no zero fill
        }
        ssize_t n = ::read(fd.get(), out.data() + used, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        used += static_cast<std::size_t>(n);
        if (n == 0 || (expected > 0 && used == expected && static_cast<std::size_t>(n) < chunk)) break;
        chunk = 65536;
    }
    out.resize(used);
    return StampedFile{std::move(out), mtime};
}

Status touch_file(const std::string& path) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return fail(os_error_text(errno));
    return {};
}

bool file_present(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::int64_t> file_age_seconds(const std::string& path, std::int64_t now_ns) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds apart: a modification time after 2262 does not fit in 64 bits
    // of nanoseconds, and one far in the past makes the difference overflow (it saturates).
    constexpr std::int64_t NS = 1'000'000'000;
    const std::int64_t now_sec = now_ns / NS - (now_ns % NS < 0 ? 1 : 0);
    const std::int64_t now_sub = now_ns - now_sec * NS;
    const std::int64_t mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const std::int64_t mtime_sub = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    if (mtime_sec > now_sec || (mtime_sec == now_sec && mtime_sub > now_sub)) return std::nullopt;
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now_sec, mtime_sec, &age)) return std::numeric_limits<std::int64_t>::max();
    if (now_sub < mtime_sub) --age;  // mtime_sec < now_sec here, so age stays >= 0
    return age;
}
