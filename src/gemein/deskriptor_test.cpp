/*
 * Checks Fd ownership and the two write helpers against the kernel itself, with real pipes and a
 * probe of descriptor numbers. Ownership is followed through move, release and close. The write
 * loop runs over a scripted writer, since a real pipe does not give short or interrupted writes on
 * demand, and write_all then gets a real pipe to fill.
 */
#include "gemein/deskriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// F_GETFD fails on a number that is not open. It judges the number alone, so a descriptor opened
// between the close and the probe could reuse it and look like the old one.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, owned.
struct Pipe {
    Fd read_end, write_end;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = Fd(fds[0]);
        write_end = Fd(fds[1]);
    }
};

TEST(Descriptor, ClosesWhatItOwnsOnceAndOnlyThat) {
    int first = -1, second = -1;
    {
        Pipe p;
        first = p.read_end.get();
        second = p.write_end.get();
        Fd moved = std::move(p.read_end);
        EXPECT_FALSE(p.read_end.valid());
        EXPECT_EQ(moved.get(), first);
        // Assigning over a held descriptor closes it.
        moved = std::move(p.write_end);
        EXPECT_FALSE(is_open(first));
        EXPECT_TRUE(is_open(second));
    }
    // By now both ends of p were moved from and moved held the last descriptor, so leaving the
    // scope had just that one to close.
    EXPECT_FALSE(is_open(second));

    Pipe p;
    const int kept = p.read_end.release();
    EXPECT_FALSE(p.read_end.valid());
    EXPECT_TRUE(p.write_end.close().has_value());
    EXPECT_FALSE(p.write_end.valid());
    // A descriptor closed behind the owner's back: close reports it.
    Fd stale(kept);
    // Closes the number while stale still holds it, so the close below meets EBADF, which is 9 on
    // Linux.
    ASSERT_EQ(::close(kept), 0);
    auto closed = stale.close();
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().text.find("(os error 9)"), std::string::npos) << closed.error().text;
}

// The loop on a writer that takes a few bytes at a time, is interrupted, or fails.
TEST(Descriptor, WritePartsGoesOnAfterShortWritesAndInterruptions) {
    struct Case {
        const char* name;
        std::vector<ssize_t> script;  // per call: bytes taken at most, or -errno
        int expected;                 // 0 or the errno returned
        std::string written;
    };
    const Case cases[] = {
        {"all at once", {100}, 0, "head|body"},
        {"byte by byte", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, "head|body"},
        {"across the parts", {3, 4, 2}, 0, "head|body"},
        {"interrupted", {-EINTR, 2, -EINTR, 100}, 0, "head|body"},
        {"failing", {2, -EPIPE}, EPIPE, "he"},
        {"taking nothing", {5, 0}, EIO, "head|"},
    };
    for (const Case& c : cases) {
        std::string head = "head|", body = "body";
        // The empty middle part with a null base must be passed over without ending the loop or
        // counting as a writer that takes nothing.
        iovec parts[3] = {{head.data(), head.size()}, {nullptr, 0}, {body.data(), body.size()}};
        std::string out;
        std::size_t call = 0;
        auto write_some = [&](const iovec* p, int count) -> ssize_t {
            // A call past the end of the script fails with ENOSPC, so a loop that calls too often
            // shows a wrong result instead of running on.
            const ssize_t step = call < c.script.size() ? c.script[call++] : -ENOSPC;
            if (step < 0) {
                errno = static_cast<int>(-step);
                return -1;
            }
            std::size_t left = static_cast<std::size_t>(step);
            for (int i = 0; i < count && left > 0; ++i) {
                const std::size_t n = std::min(left, p[i].iov_len);
                out.append(static_cast<const char*>(p[i].iov_base), n);
                left -= n;
            }
            // Reports the bytes really taken: a step of 100 against 9 remaining bytes leaves 91
            // over and returns 9.
            return step - static_cast<ssize_t>(left);
        };
        EXPECT_EQ(write_parts(write_some, parts, 3), c.expected) << c.name;
        EXPECT_EQ(out, c.written) << c.name;
    }
}

TEST(Descriptor, WriteAllFillsAPipeAndNamesAFailure) {
    Pipe p;
    const std::string bytes(40000, 'x');  // within the pipe's buffer, more than one page
    ASSERT_TRUE(write_all(p.write_end.get(), bytes).has_value());
    // Without this close the last read would wait for more data instead of returning 0.
    p.write_end.reset();
    // The spare byte keeps the requested size above zero after all 40000 bytes, so a final 0 means
    // end of data.
    std::string got(bytes.size() + 1, '\0');
    std::size_t used = 0;
    while (ssize_t n = ::read(p.read_end.get(), got.data() + used, got.size() - used)) {
        ASSERT_GT(n, 0);
        used += static_cast<std::size_t>(n);
    }
    got.resize(used);
    EXPECT_EQ(got, bytes);

    auto refused = write_all(p.read_end.get(), "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("(os error 9)"), std::string::npos) << refused.error().text;
}

}  // namespace
