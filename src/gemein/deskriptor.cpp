#include "gemein/deskriptor.hpp"

#include <unistd.h>

#include "gemein/text.hpp"

void Fd::reset(int fd) noexcept {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

Status Fd::close() {
    // Linux frees the descriptor even when close fails (EINTR included): never close it twice.
    if (::close(release()) != 0) return fail(os_error_text(errno));
    return {};
}

int write_fully(int fd, const void* data, std::size_t size) noexcept {
    iovec part{const_cast<void*>(data), size};
    return write_parts([fd](const iovec* parts, int) { return ::write(fd, parts->iov_base, parts->iov_len); },
                       &part, 1);
}

Status write_all(int fd, std::string_view bytes) {
    if (const int err = write_fully(fd, bytes.data(), bytes.size()); err != 0) return fail(os_error_text(err));
    return {};
}
