// The NetCDF reader in a child process.
//
// The child writes to a pipe: one byte 1, the sizes (3 x u64: ntimes, nlat, nlon), the times
// (i64), the latitudes and longitudes (f64), and per name one byte (0: absent, 1: present)
// followed, hour by hour, by a byte 1 and the hour's values (f32). Wherever a byte 1 is due, a
// byte 0 with the error text's length (u32) and text may come instead: the answer's error.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>

#include "felder/getrennt.hpp"
#include "gemein/deskriptor.hpp"
#include "gemein/text.hpp"

namespace {

// Everything of `data` into fd; false when the reader went away. (The child's writes: nothing
// allocated, nothing thrown.)
bool send_all(int fd, const void* data, std::size_t size) { return write_fully(fd, data, size) == 0; }

template <typename T>
bool put(int fd, const T& v) {
    return send_all(fd, &v, sizeof v);
}

// Closes the descriptors from `first` to `last`; one by one up to the descriptor limit where the
// kernel has no close_range (the phone's does not).
void close_descriptors(unsigned first, unsigned last) {
    if (first > last || ::close_range(first, last, 0) == 0) return;
    const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (long fd = first; fd < limit && fd <= static_cast<long>(last); ++fd) ::close(static_cast<int>(fd));
}

// The child's work; returns its exit status.
int child_reads(int fd, std::string bytes, const std::vector<std::string>& names) {
    auto fail_with = [fd](const std::string& text) {
        const std::uint32_t n = static_cast<std::uint32_t>(text.size());
        return put(fd, std::uint8_t{0}) && put(fd, n) && send_all(fd, text.data(), n) ? 0 : 1;
    };
    auto file = NetcdfFile::open(std::move(bytes));
    if (!file) return fail_with(file.error().text);
    std::vector<std::optional<FieldVariable>> vars;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0 && !file->has_variable(names[i])) {
            vars.emplace_back();
            continue;
        }
        auto v = file->variable(names[i], true);
        if (!v) return fail_with(v.error().text);
        vars.emplace_back(std::move(*v));
    }
    const FieldAxes& axes = file->axes();
    const std::uint64_t sizes[3] = {axes.times.size(), axes.lats.size(), axes.lons.size()};
    std::vector<float> step;
    if (!put(fd, std::uint8_t{1}) || !send_all(fd, sizes, sizeof sizes) ||
        !send_all(fd, axes.times.data(), axes.times.size() * sizeof(std::int64_t)) ||
        !send_all(fd, axes.lats.data(), axes.lats.size() * sizeof(double)) ||
        !send_all(fd, axes.lons.data(), axes.lons.size() * sizeof(double))) {
        return 1;
    }
    for (const auto& v : vars) {
        if (!put(fd, static_cast<std::uint8_t>(v ? 1 : 0))) return 1;
        if (!v) continue;
        for (std::size_t k = 0; k < v->ntimes; ++k) {
            if (auto r = file->read_step(*v, k, step); !r) return fail_with(r.error().text);
            if (!put(fd, std::uint8_t{1}) || !send_all(fd, step.data(), step.size() * sizeof(float))) return 1;
        }
    }
    return 0;
}

// Why nothing usable came from the child.
enum class FailureKind {
    answer,   // the answer's own error: the text the child sent
    timeout,  // the deadline passed
    pipe,     // the pipe failed or ended early, or the message was unreadable
};

struct Failure {
    FailureKind kind = FailureKind::pipe;
    std::string text;
};

template <typename T = void>
using Received = std::expected<T, Failure>;

std::unexpected<Failure> broken(std::string text) {
    return std::unexpected(Failure{FailureKind::pipe, std::move(text)});
}

// Reads exactly `size` bytes from the child before the deadline.
class PipeReader {
public:
    PipeReader(int fd, std::chrono::steady_clock::time_point deadline) : m_fd(fd), m_deadline(deadline) {}

    Received<> read(void* data, std::size_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(Failure{FailureKind::timeout, {}});
            pollfd pfd{m_fd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return broken(os_error_text(errno));
            if (ready == 0) continue;
            const ssize_t n = ::read(m_fd, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return broken(os_error_text(errno));
            if (n == 0) return broken("Ende");
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }
    template <typename T>
    Received<> get(T& v) {
        return read(&v, sizeof v);
    }

private:
    int m_fd;
    std::chrono::steady_clock::time_point m_deadline;
};

// A byte 1, or the error text that the child sent instead.
Received<> expect_data(PipeReader& in) {
    std::uint8_t kind = 0;
    if (auto r = in.get(kind); !r) return r;
    if (kind == 1) return {};
    std::uint32_t n = 0;
    if (kind != 0) return broken("Nachricht unlesbar");
    if (auto r = in.get(n); !r) return r.error().kind == FailureKind::timeout ? r : broken("Nachricht unlesbar");
    if (n > 4096) return broken("Nachricht unlesbar");
    std::string text(n, '\0');
    if (auto r = in.read(text.data(), n); !r) return r;
    return std::unexpected(Failure{FailureKind::answer, std::move(text)});
}

// The message of the child, or why none came.
Received<AmountFields> receive(PipeReader& in, std::size_t count) {
    if (auto d = expect_data(in); !d) return std::unexpected(d.error());
    std::uint64_t sizes[3] = {0, 0, 0};
    if (auto r = in.read(sizes, sizeof sizes); !r) return std::unexpected(r.error());
    const std::uint64_t ntimes = sizes[0], nlat = sizes[1], nlon = sizes[2];
    if (nlat == 0 || nlon == 0 || nlat > MAX_FIELD_VALUES || nlon > MAX_FIELD_VALUES / nlat ||
        ntimes > MAX_FIELD_VALUES || (ntimes > 0 && nlat * nlon > MAX_FIELD_VALUES / ntimes)) {
        return broken("Größen jenseits der Grenze");
    }
    AmountFields out;
    out.axes.times.resize(ntimes);
    out.axes.lats.resize(nlat);
    out.axes.lons.resize(nlon);
    if (auto r = in.read(out.axes.times.data(), ntimes * sizeof(std::int64_t)); !r) return std::unexpected(r.error());
    if (auto r = in.read(out.axes.lats.data(), nlat * sizeof(double)); !r) return std::unexpected(r.error());
    if (auto r = in.read(out.axes.lons.data(), nlon * sizeof(double)); !r) return std::unexpected(r.error());
    const std::size_t per_step = nlat * nlon;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t present = 0;
        if (auto r = in.get(present); !r) return std::unexpected(r.error());
        out.values.emplace_back();
        if (!present) continue;
        std::vector<float>& v = out.values.back();
        v.resize(ntimes * per_step);
        for (std::size_t k = 0; k < ntimes; ++k) {
            if (auto d = expect_data(in); !d) return std::unexpected(d.error());
            if (auto r = in.read(v.data() + k * per_step, per_step * sizeof(float)); !r) return std::unexpected(r.error());
        }
    }
    return out;
}

// The reading child process and the parent's end of its pipe. One not ended by end_reader (a
// callback threw) is killed and waited for all the same.
struct ReaderChild {
    pid_t pid = -1;
    Fd fd;
    ReaderChild(pid_t p, Fd f) : pid(p), fd(std::move(f)) {}
    ReaderChild(ReaderChild&& o) noexcept : pid(std::exchange(o.pid, -1)), fd(std::move(o.fd)) {}
    ReaderChild(const ReaderChild&) = delete;
    ReaderChild& operator=(const ReaderChild&) = delete;
    ReaderChild& operator=(ReaderChild&&) = delete;
    ~ReaderChild() {
        fd.reset();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

// Forks the child that runs `work` on the answer with the write end of a pipe; its exit status is
// what `work` returns.
template <typename Work>
Result<ReaderChild> start_reader(std::string bytes, Work work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(::fill("NetCDF-Leser: {}", os_error_text(errno)));
    Fd read_end(fds[0]), write_end(fds[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(::fill("NetCDF-Leser: {}", os_error_text(errno)));
    if (pid == 0) {
        // The child ends with the service: the kernel kills it when the forking thread (which
        // waits for it) goes, so a read that hangs does not outlive a killed service. A parent
        // gone before this line is seen by getppid.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() != parent) ::_exit(1);
        // The child: no handler of the parent's, nothing but the reading, no exit handlers, and
        // nothing on the service's log (the parent logs its one line; a library that crashes, or
        // a sanitizer's report of it, would write there).
        ::signal(SIGPIPE, SIG_DFL);
        read_end.reset();
        if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, STDERR_FILENO);
        // Nor the service's connections and files: a child that hangs until it is killed must not
        // keep a closed client's socket open.
        // (_exit runs no destructor: the write end stays open until the child ends.)
        const int out = write_end.get();
        close_descriptors(3, static_cast<unsigned>(out) - 1);
        close_descriptors(static_cast<unsigned>(out) + 1, ~0U);
        ::_exit(work(out, std::move(bytes)));
    }
    write_end.reset();
    std::string().swap(bytes);
    return ReaderChild(pid, std::move(read_end));
}

// Ends the child once the parent has read what it wanted (`got`): killed when it ran out of time
// or when `stop` (the parent wants no more), then waited for. The error of the reading: the
// deadline, a crash, a failing exit, or what `got` says.
template <typename T>
Status end_reader(ReaderChild& child, const Received<T>& got, bool stop, int limit_secs) {
    child.fd.reset();
    const bool timed_out = !got && got.error().kind == FailureKind::timeout;
    if (timed_out || stop) ::kill(child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    if (timed_out) return fail(::fill("NetCDF-Leser nach {} s abgebrochen", limit_secs));
    if (stop) return {};
    if (WIFSIGNALED(status)) return fail(::fill("NetCDF-Leser abgestürzt (Signal {})", WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(::fill("NetCDF-Leser abgestürzt (Status {})", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    if (!got) {
        if (got.error().kind == FailureKind::answer) return fail(got.error().text);
        return fail(::fill("NetCDF-Leser: {}", got.error().text));
    }
    return {};
}

}  // namespace

Result<AmountFields> read_amounts_isolated(std::string bytes, const std::vector<std::string>& names,
                                           int limit_secs) {
    if (names.empty()) return fail("NetCDF-Leser: keine Variable verlangt");
    auto child = start_reader(std::move(bytes), [&names](int fd, std::string answer) {
        return child_reads(fd, std::move(answer), names);
    });
    if (!child) return std::unexpected(child.error());
    PipeReader in(child->fd.get(), std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs));
    auto got = receive(in, names.size());
    if (auto ended = end_reader(*child, got, false, limit_secs); !ended) return std::unexpected(ended.error());
    return std::move(*got);
}

// The projected grid in a child process (read_projected_isolated). The child writes a byte 1,
// the sizes (3 x u64: ntimes, ny, nx), the reference (i64), the times (i64), x and y (f64), lat
// and lon (f32), the mapping's name (u32 length, text) and attributes (u32 count; each u32 name
// length, name, u32 value count, f64 values), then step by step a byte 1 and the step's values
// (f32). Wherever a byte 1 is due, an error may come instead as above.
namespace {

constexpr std::uint32_t MAX_MAPPING_TEXT = 1024;
constexpr std::uint32_t MAX_MAPPING_COUNT = 64;

bool put_text(int fd, const std::string& text) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), MAX_MAPPING_TEXT));
    return put(fd, n) && send_all(fd, text.data(), n);
}

int child_reads_projected(int fd, std::string bytes, const std::string& name) {
    auto fail_with = [fd](const std::string& text) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 4096));
        return put(fd, std::uint8_t{0}) && put(fd, n) && send_all(fd, text.data(), n) ? 0 : 1;
    };
    ProjectedGrid grid;
    auto file = NetcdfFile::open_projected(std::move(bytes), grid);
    if (!file) return fail_with(file.error().text);
    auto v = file->variable_over(name, true, "y", "x");
    if (!v) return fail_with(v.error().text);
    const std::uint64_t sizes[3] = {grid.times.size(), grid.ys.size(), grid.xs.size()};
    if (!put(fd, std::uint8_t{1}) || !send_all(fd, sizes, sizeof sizes) || !put(fd, grid.reference) ||
        !send_all(fd, grid.times.data(), grid.times.size() * sizeof(std::int64_t)) ||
        !send_all(fd, grid.xs.data(), grid.xs.size() * sizeof(double)) ||
        !send_all(fd, grid.ys.data(), grid.ys.size() * sizeof(double)) ||
        !send_all(fd, grid.lats.data(), grid.lats.size() * sizeof(float)) ||
        !send_all(fd, grid.lons.data(), grid.lons.size() * sizeof(float)) || !put_text(fd, grid.mapping_name)) {
        return 1;
    }
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(grid.mapping.size(), MAX_MAPPING_COUNT));
    if (!put(fd, count)) return 1;
    std::uint32_t sent = 0;
    for (const auto& [attr, values] : grid.mapping) {
        if (sent++ == count) break;
        const auto n = static_cast<std::uint32_t>(values.size());
        if (!put_text(fd, attr) || !put(fd, n) || !send_all(fd, values.data(), n * sizeof(double))) return 1;
    }
    std::vector<float> step;
    for (std::size_t k = 0; k < v->ntimes; ++k) {
        if (auto r = file->read_step(*v, k, step); !r) return fail_with(r.error().text);
        if (!put(fd, std::uint8_t{1}) || !send_all(fd, step.data(), step.size() * sizeof(float))) return 1;
    }
    return 0;
}

Received<std::string> receive_text(PipeReader& in) {
    std::uint32_t n = 0;
    if (auto r = in.get(n); !r) return std::unexpected(r.error());
    if (n > MAX_MAPPING_TEXT) return broken("Nachricht unlesbar");
    std::string text(n, '\0');
    if (auto r = in.read(text.data(), n); !r) return std::unexpected(r.error());
    return text;
}

// The grid from the child, or why none came.
Received<ProjectedGrid> receive_grid(PipeReader& in) {
    if (auto d = expect_data(in); !d) return std::unexpected(d.error());
    std::uint64_t sizes[3] = {0, 0, 0};
    if (auto r = in.read(sizes, sizeof sizes); !r) return std::unexpected(r.error());
    const std::uint64_t ntimes = sizes[0], ny = sizes[1], nx = sizes[2];
    if (ny == 0 || nx == 0 || ny > MAX_FIELD_VALUES || nx > MAX_FIELD_VALUES / ny || ntimes > MAX_FIELD_VALUES ||
        (ntimes > 0 && ny * nx > MAX_FIELD_VALUES / ntimes)) {
        return broken("Größen jenseits der Grenze");
    }
    ProjectedGrid g;
    if (auto r = in.get(g.reference); !r) return std::unexpected(r.error());
    g.times.resize(ntimes);
    g.xs.resize(nx);
    g.ys.resize(ny);
    g.lats.resize(ny * nx);
    g.lons.resize(ny * nx);
    if (auto r = in.read(g.times.data(), ntimes * sizeof(std::int64_t)); !r) return std::unexpected(r.error());
    if (auto r = in.read(g.xs.data(), nx * sizeof(double)); !r) return std::unexpected(r.error());
    if (auto r = in.read(g.ys.data(), ny * sizeof(double)); !r) return std::unexpected(r.error());
    if (auto r = in.read(g.lats.data(), ny * nx * sizeof(float)); !r) return std::unexpected(r.error());
    if (auto r = in.read(g.lons.data(), ny * nx * sizeof(float)); !r) return std::unexpected(r.error());
    auto mapping_name = receive_text(in);
    if (!mapping_name) return std::unexpected(mapping_name.error());
    g.mapping_name = std::move(*mapping_name);
    std::uint32_t count = 0;
    if (auto r = in.get(count); !r) return std::unexpected(r.error());
    if (count > MAX_MAPPING_COUNT) return broken("Nachricht unlesbar");
    for (std::uint32_t i = 0; i < count; ++i) {
        auto attr = receive_text(in);
        if (!attr) return std::unexpected(attr.error());
        std::uint32_t n = 0;
        if (auto r = in.get(n); !r) return std::unexpected(r.error());
        if (n > 16) return broken("Nachricht unlesbar");
        std::vector<double> values(n);
        if (auto r = in.read(values.data(), n * sizeof(double)); !r) return std::unexpected(r.error());
        g.mapping[std::move(*attr)] = std::move(values);
    }
    return g;
}

}  // namespace

Status read_projected_isolated(std::string bytes, const std::string& name,
                               const std::function<Status(const ProjectedGrid&)>& on_grid,
                               const std::function<Status(std::size_t, const std::vector<float>&)>& on_step,
                               int limit_secs) {
    auto child = start_reader(std::move(bytes), [&name](int fd, std::string answer) {
        return child_reads_projected(fd, std::move(answer), name);
    });
    if (!child) return std::unexpected(child.error());
    PipeReader in(child->fd.get(), std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs));
    // A callback's error ends the reading at once; the child is then killed.
    std::optional<Error> refused;
    Received<> got = [&]() -> Received<> {
        auto grid = receive_grid(in);
        if (!grid) return std::unexpected(grid.error());
        if (auto r = on_grid(*grid); !r) {
            refused = r.error();
            return {};
        }
        const std::size_t per_step = grid->ys.size() * grid->xs.size();
        std::vector<float> step(per_step);
        for (std::size_t k = 0; k < grid->times.size(); ++k) {
            if (auto d = expect_data(in); !d) return std::unexpected(d.error());
            if (auto r = in.read(step.data(), per_step * sizeof(float)); !r) {
                return std::unexpected(r.error());
            }
            if (auto r = on_step(k, step); !r) {
                refused = r.error();
                return {};
            }
        }
        return {};
    }();
    Status ended = end_reader(*child, got, refused.has_value(), limit_secs);
    if (refused) return std::unexpected(*refused);
    return ended;
}
