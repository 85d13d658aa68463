/*
 * Pins the cache's file names and their classification with one table, then checks that a stamped
 * read which throws leaves no descriptor open. The second test builds its own file in /dev/shm and
 * compares descriptor counts taken on either side of the read. It skips itself where the platform
 * cannot provide such a file.
 */
#include "holen/dateien.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

TEST(CacheFileNames, EachNameTellsItsKind) {
    struct Case {
        std::string name;
        const char* want_name;  // nullptr: a name not made by this module
        CacheFileKind kind;
        bool expires;
    };
    // A prefix counts only with its underscore and in its exact case, so "rv" and "Temps_1.json"
    // are other; "grid.json.alt" shows that the grid name must match to its end.
    const Case cases[] = {
        {osm_tile_name({5, 17, 11}), "osm_5_17_11.png", CacheFileKind::base_tile, false},
        {tile_record_name(osm_tile_name({5, 17, 11})), "osm_5_17_11.png.meta", CacheFileKind::base_tile_record, false},
        {radar_tile_name(1700000000, {5, 17, -1}), "rv_1700000000_5_17_-1.png", CacheFileKind::radar_tile, true},
        {forecast_image_name(-7200), "fcst_-7200.png", CacheFileKind::forecast_image, true},
        {station_file_name(1714564800), "temps_1714564800.json", CacheFileKind::station_file, true},
        {nowcast_image_name(1714563900, 1714564800), "nowcast_1714563900_1714564800.png", CacheFileKind::nowcast_image, true},
        {GRID_FILE_NAME, "grid.json", CacheFileKind::grid_file, false},
        {GRID_V2_FILE_NAME, "grid_nwp-v2-1h-1km.json", CacheFileKind::grid_file, false},
        {WARNINGS_FILE_NAME, "warnings.json", CacheFileKind::warnings_file, true},
        // Only the start of a name counts.
        {"fcst_not_an_image.txt", nullptr, CacheFileKind::forecast_image, true},
        {"rv_future.png", nullptr, CacheFileKind::radar_tile, true},
        {".schreiben-1-2", nullptr, CacheFileKind::write_temporary, false},
        {"grid.json.alt", nullptr, CacheFileKind::other, false},
        {"cities.json", nullptr, CacheFileKind::other, false},
        {"rv", nullptr, CacheFileKind::other, false},
        {"Temps_1.json", nullptr, CacheFileKind::other, false},
        {"", nullptr, CacheFileKind::other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.want_name) {
            EXPECT_EQ(c.name, c.want_name);
        }
        EXPECT_EQ(cache_file_kind(c.name), c.kind);
        EXPECT_EQ(expires_with_age(cache_file_kind(c.name)), c.expires);
    }
}

// The iterator holds a descriptor on the directory while it counts, so each result includes that
// one; only the difference between two calls means anything.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A read that throws closes its file all the same. A sparse file larger than any string (tmpfs
// allows the size) makes the read throw before it reads a byte.
TEST(CacheFiles, AReadThatThrowsClosesItsFile) {
    if (sizeof(std::size_t) < 8) GTEST_SKIP() << "a 32-bit size cannot hold the file's size";
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994 /* TMPFS_MAGIC */) GTEST_SKIP() << "no tmpfs";
    const std::string path = "/dev/shm/tropfblick-dateien-test-" + std::to_string(::getpid());
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file takes up almost no memory. The result
        // is kept so that the descriptor is closed on both paths.
        const bool sized = ::ftruncate(fd, std::numeric_limits<off_t>::max()) == 0;
        ::close(fd);
        if (!sized) {
            ::unlink(path.c_str());
            GTEST_SKIP() << "tmpfs refuses the size";
        }
    }
    // Counted after the test's own descriptor is closed; a leak in the read would give before + 1.
    const std::size_t before = open_descriptors();
    // EXPECT rather than ASSERT, so a failure still reaches the unlink below.
    EXPECT_THROW((void)read_file_stamped(path), std::length_error);
    EXPECT_EQ(open_descriptors(), before);
    ::unlink(path.c_str());
}

}  // namespace
