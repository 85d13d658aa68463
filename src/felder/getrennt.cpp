// The NetCDF reader in a child process (see read_amounts_isolated in felder/netcdf.hpp).
//
// The child writes to a pipe: one byte 1, the sizes (3 x u64: ntimes, nlat, nlon), the times
// (i64), the latitudes and longitudes (f64), and per name one byte (0: absent, 1: present)
// followed, hour by hour, by a byte 1 and the hour's values (f32). Wherever a byte 1 is due, a
// byte 0 with the error text's length (u32) and text may come instead: the answer's error.
#include <poll.h>
#include <signal.h>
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

#include "felder/netcdf.hpp"
#include "gemein/text.hpp"

namespace {

// Everything of `data` into fd; false when the reader went away.
bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

template <typename T>
bool put(int fd, const T& v) {
    return write_all(fd, &v, sizeof v);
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
        return put(fd, std::uint8_t{0}) && put(fd, n) && write_all(fd, text.data(), n) ? 0 : 1;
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
    if (!put(fd, std::uint8_t{1}) || !write_all(fd, sizes, sizeof sizes) ||
        !write_all(fd, axes.times.data(), axes.times.size() * sizeof(std::int64_t)) ||
        !write_all(fd, axes.lats.data(), axes.lats.size() * sizeof(double)) ||
        !write_all(fd, axes.lons.data(), axes.lons.size() * sizeof(double))) {
        return 1;
    }
    for (const auto& v : vars) {
        if (!put(fd, static_cast<std::uint8_t>(v ? 1 : 0))) return 1;
        if (!v) continue;
        for (std::size_t k = 0; k < v->ntimes; ++k) {
            if (auto r = file->read_step(*v, k, step); !r) return fail_with(r.error().text);
            if (!put(fd, std::uint8_t{1}) || !write_all(fd, step.data(), step.size() * sizeof(float))) return 1;
        }
    }
    return 0;
}

// Reads exactly `size` bytes from the child before the deadline.
class PipeReader {
public:
    PipeReader(int fd, std::chrono::steady_clock::time_point deadline) : m_fd(fd), m_deadline(deadline) {}

    Status read(void* data, std::size_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail("Zeit");
            pollfd pfd{m_fd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return fail(os_error_text(errno));
            if (ready == 0) continue;
            const ssize_t n = ::read(m_fd, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(os_error_text(errno));
            if (n == 0) return fail("Ende");
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }
    template <typename T>
    Status get(T& v) {
        return read(&v, sizeof v);
    }

private:
    int m_fd;
    std::chrono::steady_clock::time_point m_deadline;
};

// Why nothing usable came from the child: the answer's own error (a text it sent), or a fault of
// the pipe ("Zeit" when the deadline passed).
struct Failure {
    bool answer = false;
    std::string text;
};

// A byte 1, or the error text that the child sent instead.
std::expected<void, Failure> expect_data(PipeReader& in) {
    std::uint8_t kind = 0;
    if (auto r = in.get(kind); !r) return std::unexpected(Failure{false, r.error().text});
    if (kind == 1) return {};
    std::uint32_t n = 0;
    if (kind != 0 || !in.get(n) || n > 4096) return std::unexpected(Failure{false, "Nachricht unlesbar"});
    std::string text(n, '\0');
    if (auto r = in.read(text.data(), n); !r) return std::unexpected(Failure{false, r.error().text});
    return std::unexpected(Failure{true, std::move(text)});
}

// The message of the child, or why none came.
std::expected<AmountFields, Failure> receive(PipeReader& in, std::size_t count) {
    auto machinery = [](const Error& e) { return std::unexpected(Failure{false, e.text}); };
    if (auto d = expect_data(in); !d) return std::unexpected(d.error());
    std::uint64_t sizes[3] = {0, 0, 0};
    if (auto r = in.read(sizes, sizeof sizes); !r) return machinery(r.error());
    const std::uint64_t ntimes = sizes[0], nlat = sizes[1], nlon = sizes[2];
    if (nlat == 0 || nlon == 0 || nlat > MAX_FIELD_VALUES || nlon > MAX_FIELD_VALUES / nlat ||
        ntimes > MAX_FIELD_VALUES || (ntimes > 0 && nlat * nlon > MAX_FIELD_VALUES / ntimes)) {
        return std::unexpected(Failure{false, "Größen jenseits der Grenze"});
    }
    AmountFields out;
    out.axes.times.resize(ntimes);
    out.axes.lats.resize(nlat);
    out.axes.lons.resize(nlon);
    if (auto r = in.read(out.axes.times.data(), ntimes * sizeof(std::int64_t)); !r) return machinery(r.error());
    if (auto r = in.read(out.axes.lats.data(), nlat * sizeof(double)); !r) return machinery(r.error());
    if (auto r = in.read(out.axes.lons.data(), nlon * sizeof(double)); !r) return machinery(r.error());
    const std::size_t per_step = nlat * nlon;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t present = 0;
        if (auto r = in.get(present); !r) return machinery(r.error());
        out.values.emplace_back();
        if (!present) continue;
        std::vector<float>& v = out.values.back();
        v.resize(ntimes * per_step);
        for (std::size_t k = 0; k < ntimes; ++k) {
            if (auto d = expect_data(in); !d) return std::unexpected(d.error());
            if (auto r = in.read(v.data() + k * per_step, per_step * sizeof(float)); !r) return machinery(r.error());
        }
    }
    return out;
}

// The reading child process and the parent's end of its pipe. One not ended by end_reader (a
// callback threw) is killed and waited for all the same.
struct ReaderChild {
    pid_t pid = -1;
    int fd = -1;
    ReaderChild(pid_t p, int f) : pid(p), fd(f) {}
    ReaderChild(ReaderChild&& o) noexcept : pid(std::exchange(o.pid, -1)), fd(std::exchange(o.fd, -1)) {}
    ReaderChild(const ReaderChild&) = delete;
    ReaderChild& operator=(const ReaderChild&) = delete;
    ReaderChild& operator=(ReaderChild&&) = delete;
    ~ReaderChild() {
        if (fd >= 0) ::close(fd);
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
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(::fill("NetCDF-Leser: {}", os_error_text(err)));
    }
    if (pid == 0) {
        // The child: no handler of the parent's, nothing but the reading, no exit handlers, and
        // nothing on the service's log (the parent logs its one line; a library that crashes, or
        // a sanitizer's report of it, would write there).
        ::signal(SIGPIPE, SIG_DFL);
        ::close(fds[0]);
        if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, STDERR_FILENO);
        // Nor the service's connections and files: a child that hangs until it is killed must not
        // keep a closed client's socket open.
        close_descriptors(3, static_cast<unsigned>(fds[1]) - 1);
        close_descriptors(static_cast<unsigned>(fds[1]) + 1, ~0U);
        ::_exit(work(fds[1], std::move(bytes)));
    }
    ::close(fds[1]);
    std::string().swap(bytes);
    return ReaderChild(pid, fds[0]);
}

// Ends the child once the parent has read what it wanted (`got`): killed when it ran out of time
// or when `stop` (the parent wants no more), then waited for. The error of the reading: the
// deadline, a crash, a failing exit, or what `got` says.
template <typename T>
Status end_reader(ReaderChild& child, const std::expected<T, Failure>& got, bool stop, int limit_secs) {
    ::close(std::exchange(child.fd, -1));
    const bool timed_out = !got && !got.error().answer && got.error().text == "Zeit";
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
        if (got.error().answer) return fail(got.error().text);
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
    PipeReader in(child->fd, std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs));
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
    return put(fd, n) && write_all(fd, text.data(), n);
}

int child_reads_projected(int fd, std::string bytes, const std::string& name) {
    auto fail_with = [fd](const std::string& text) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 4096));
        return put(fd, std::uint8_t{0}) && put(fd, n) && write_all(fd, text.data(), n) ? 0 : 1;
    };
    ProjectedGrid grid;
    auto file = NetcdfFile::open_projected(std::move(bytes), grid);
    if (!file) return fail_with(file.error().text);
    auto v = file->variable_over(name, true, "y", "x");
    if (!v) return fail_with(v.error().text);
    const std::uint64_t sizes[3] = {grid.times.size(), grid.ys.size(), grid.xs.size()};
    if (!put(fd, std::uint8_t{1}) || !write_all(fd, sizes, sizeof sizes) || !put(fd, grid.reference) ||
        !write_all(fd, grid.times.data(), grid.times.size() * sizeof(std::int64_t)) ||
        !write_all(fd, grid.xs.data(), grid.xs.size() * sizeof(double)) ||
        !write_all(fd, grid.ys.data(), grid.ys.size() * sizeof(double)) ||
        !write_all(fd, grid.lats.data(), grid.lats.size() * sizeof(float)) ||
        !write_all(fd, grid.lons.data(), grid.lons.size() * sizeof(float)) || !put_text(fd, grid.mapping_name)) {
        return 1;
    }
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(grid.mapping.size(), MAX_MAPPING_COUNT));
    if (!put(fd, count)) return 1;
    std::uint32_t sent = 0;
    for (const auto& [attr, values] : grid.mapping) {
        if (sent++ == count) break;
        const auto n = static_cast<std::uint32_t>(values.size());
        if (!put_text(fd, attr) || !put(fd, n) || !write_all(fd, values.data(), n * sizeof(double))) return 1;
    }
    std::vector<float> step;
    for (std::size_t k = 0; k < v->ntimes; ++k) {
        if (auto r = file->read_step(*v, k, step); !r) return fail_with(r.error().text);
        if (!put(fd, std::uint8_t{1}) || !write_all(fd, step.data(), step.size() * sizeof(float))) return 1;
    }
    return 0;
}

std::expected<std::string, Failure> receive_text(PipeReader& in) {
    std::uint32_t n = 0;
    if (auto r = in.get(n); !r) return std::unexpected(Failure{false, r.error().text});
    if (n > MAX_MAPPING_TEXT) return std::unexpected(Failure{false, "Nachricht unlesbar"});
    std::string text(n, '\0');
    if (auto r = in.read(text.data(), n); !r) return std::unexpected(Failure{false, r.error().text});
    return text;
}

// The grid from the child, or why none came.
std::expected<ProjectedGrid, Failure> receive_grid(PipeReader& in) {
    auto machinery = [](const Error& e) { return std::unexpected(Failure{false, e.text}); };
    if (auto d = expect_data(in); !d) return std::unexpected(d.error());
    std::uint64_t sizes[3] = {0, 0, 0};
    if (auto r = in.read(sizes, sizeof sizes); !r) return machinery(r.error());
    const std::uint64_t ntimes = sizes[0], ny = sizes[1], nx = sizes[2];
    if (ny == 0 || nx == 0 || ny > MAX_FIELD_VALUES || nx > MAX_FIELD_VALUES / ny || ntimes > MAX_FIELD_VALUES ||
        (ntimes > 0 && ny * nx > MAX_FIELD_VALUES / ntimes)) {
        return std::unexpected(Failure{false, "Größen jenseits der Grenze"});
    }
    ProjectedGrid g;
    if (auto r = in.get(g.reference); !r) return machinery(r.error());
    g.times.resize(ntimes);
    g.xs.resize(nx);
    g.ys.resize(ny);
    g.lats.resize(ny * nx);
    g.lons.resize(ny * nx);
    if (auto r = in.read(g.times.data(), ntimes * sizeof(std::int64_t)); !r) return machinery(r.error());
    if (auto r = in.read(g.xs.data(), nx * sizeof(double)); !r) return machinery(r.error());
    if (auto r = in.read(g.ys.data(), ny * sizeof(double)); !r) return machinery(r.error());
    if (auto r = in.read(g.lats.data(), ny * nx * sizeof(float)); !r) return machinery(r.error());
    if (auto r = in.read(g.lons.data(), ny * nx * sizeof(float)); !r) return machinery(r.error());
    auto mapping_name = receive_text(in);
    if (!mapping_name) return std::unexpected(mapping_name.error());
    g.mapping_name = std::move(*mapping_name);
    std::uint32_t count = 0;
    if (auto r = in.get(count); !r) return machinery(r.error());
    if (count > MAX_MAPPING_COUNT) return std::unexpected(Failure{false, "Nachricht unlesbar"});
    for (std::uint32_t i = 0; i < count; ++i) {
        auto attr = receive_text(in);
        if (!attr) return std::unexpected(attr.error());
        std::uint32_t n = 0;
        if (auto r = in.get(n); !r) return machinery(r.error());
        if (n > 16) return std::unexpected(Failure{false, "Nachricht unlesbar"});
        std::vector<double> values(n);
        if (auto r = in.read(values.data(), n * sizeof(double)); !r) return machinery(r.error());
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
    PipeReader in(child->fd, std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs));
    // A callback's error ends the reading at once; the child is then killed.
    std::optional<Error> refused;
    std::expected<void, Failure> got = [&]() -> std::expected<void, Failure> {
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
                return std::unexpected(Failure{false, r.error().text});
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
