// File descriptors: an owner that closes the one it holds, and the loop that writes everything.
//
// Fd is the only owner of a descriptor: it closes it in its destructor, and close() closes it
// early where the caller needs the close's result (a file writer after fsync). write_all and
// write_fully go on after a short write or EINTR until every byte is taken or a call fails; the
// socket writer hands its own call (sendmsg with its flags) to write_parts. write_fully and
// write_parts allocate nothing and throw nothing: a child process after fork may use them.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "gemein/ergebnis.hpp"

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // The descriptor, no longer owned (-1 when none was).
    int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the one held, if any (its result unseen), and holds `fd`.
    void reset(int fd = -1) noexcept;
    // Closes it now. Error: the operating system's text of the failing close (the descriptor is
    // gone all the same; a close is never repeated).
    Status close();

private:
    int m_fd = -1;
};

// Writes all `count` parts through `write_some(const iovec* parts, int count)`, a call that
// takes bytes from the parts in order as writev(2) or sendmsg(2) does and returns how many, or
// -1 with errno; it is called again after EINTR and with what is left after a short write. The
// parts are advanced as they are written. Returns 0 once everything is written, else the errno
// of the failing call (EIO for a call that took nothing).
template <typename WriteSome>
int write_parts(WriteSome&& write_some, iovec* parts, std::size_t count) noexcept {
    while (count > 0 && parts->iov_len == 0) ++parts, --count;
    while (count > 0) {
        const ssize_t n = write_some(static_cast<const iovec*>(parts), static_cast<int>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        std::size_t done = static_cast<std::size_t>(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts, --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return 0;
}

// Every byte of `data` into `fd` with write(2); 0, or the errno of the failing call.
int write_fully(int fd, const void* data, std::size_t size) noexcept;

// write_fully with the operating system's error text.
Status write_all(int fd, std::string_view bytes);
