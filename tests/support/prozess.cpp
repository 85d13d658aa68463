#include "prozess.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "heim.hpp"

namespace {

std::vector<std::string> build_env(const ChildEnv& extra) {
    std::map<std::string, std::optional<std::string>> env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    env["TZ"] = "Europe/Vienna";
    // The forecast model the test runs with (set per test in the test list) reaches the service.
    if (const char* model = std::getenv("TROPFBLICK_GEOSPHERE_MODEL")) env["TROPFBLICK_GEOSPHERE_MODEL"] = model;
    if (const char* format = std::getenv("TROPFBLICK_GEOSPHERE_FORMAT")) env["TROPFBLICK_GEOSPHERE_FORMAT"] = format;
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) {
        if (v) out.push_back(k + "=" + *v);
    }
    return out;
}

// A seccomp program that fails the numbered system calls of this machine's own architecture
// with ENOSYS and allows everything else.
std::vector<sock_filter> missing_syscalls_filter(const std::vector<long>& numbers) {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    constexpr std::uint32_t arch = AUDIT_ARCH_ARM;
#else
#error "no seccomp architecture constant for this machine"
#endif
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long n : numbers) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(n), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// Starts the executable (through the wrapper command, if any) with stdout and stderr redirected
// to files.
pid_t spawn(const std::vector<std::string>& args, const ChildEnv& env, const std::string& out_path,
            const std::string& err_path, const std::vector<long>& missing_syscalls = {},
            const std::vector<std::string>& wrapper = {}) {
    // Everything the child needs is made before fork: the parent has threads.
    std::vector<sock_filter> filter;
    if (!missing_syscalls.empty()) filter = missing_syscalls_filter(missing_syscalls);
    sock_fprog filter_program{static_cast<unsigned short>(filter.size()), filter.data()};
    std::vector<std::string> argv_s = wrapper;
    for (auto& word : himmelwart_command(args)) argv_s.push_back(std::move(word));
    std::vector<std::string> env_s = build_env(env);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // An old kernel: uname tells a 2.6 release (libraries pick their fallbacks by it), and
        // the later system calls fail with ENOSYS.
        if (!missing_syscalls.empty() && (::personality(static_cast<unsigned long>(PER_LINUX) | UNAME26) == -1 ||
                                          ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter_program) != 0)) {
            static const char message[] = "old-kernel setup (personality, seccomp) refused\n";
            (void)!::write(2, message, sizeof message - 1);
            ::_exit(126);
        }
        // A wrapper is looked up in PATH; the executable itself is named by its full path.
        if (wrapper.empty()) ::execve(argv[0], argv.data(), envp.data());
        else ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

std::string unique_name(const char* what) {
    static int counter = 0;
    return std::filesystem::temp_directory_path() /
           (std::string("tropfblick-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
}

}  // namespace

std::vector<std::string> himmelwart_command(const std::vector<std::string>& args) {
    std::vector<std::string> command;
#ifdef HIMMELWART_EMULATOR
    // Cross build: the executable runs under the emulator that runs the tests.
    std::istringstream emulator(HIMMELWART_EMULATOR);
    for (std::string word; emulator >> word;) command.push_back(word);
#endif
    command.push_back(HIMMELWART_BIN);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tropfblick-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only test directories removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(m_path.c_str(), 0755);
    std::filesystem::remove_all(m_path, ec);
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

ChildEnv service_env(const std::string& home) { return ChildEnv{{"HOME", home}}; }

RunResult run_himmelwart(const std::vector<std::string>& args, const ChildEnv& env,
                         std::chrono::milliseconds limit, const std::vector<std::string>& wrapper) {
    std::string out_path = unique_name("out"), err_path = unique_name("err");
    pid_t pid = spawn(args, env, out_path, err_path, {}, wrapper);
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = file_text(out_path);
    result.err = file_text(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

Service::Service(const std::string& home, std::uint16_t port, ChildEnv env, std::vector<std::string> args,
                 const std::vector<long>& missing_syscalls, const std::vector<std::string>& wrapper)
    : m_port(port) {
    if (!env.count("HOME")) env["HOME"] = home;
    if (!args.empty()) {
        start(args, std::move(env), missing_syscalls, wrapper);
        return;
    }
    // A port from free_port() can be taken by another process before the service binds it (tests
    // run side by side): then the service starts again on another free port.
    for (int attempt = 1;; ++attempt) {
        try {
            start({"serve", std::to_string(m_port)}, env, missing_syscalls, wrapper);
            return;
        } catch (const std::runtime_error& e) {
            if (attempt == 5 || std::string(e.what()).find(std::strerror(EADDRINUSE)) == std::string::npos) throw;
            std::filesystem::remove(m_err_path);
            m_port = free_port();
        }
    }
}

Service::Service(const std::string& home, NoArguments, ChildEnv env) : m_port(8642) {
    if (!env.count("HOME")) env["HOME"] = home;
    start({}, std::move(env), {}, {});
}

void Service::start(const std::vector<std::string>& args, ChildEnv env, const std::vector<long>& missing_syscalls,
                    const std::vector<std::string>& wrapper) {
    std::string out_path = unique_name("out");
    m_err_path = unique_name("err");
    m_pid = spawn(args, env, out_path, m_err_path, missing_syscalls, wrapper);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // serve prints two lines: the banner and the address of the map page.
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    std::string out;
    while (std::chrono::steady_clock::now() < deadline) {
        out = file_text(out_path);
        if (lines(out) >= 2) break;
        int status;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::filesystem::remove(out_path);
    if (lines(out) < 2) throw std::runtime_error("himmelwart serve did not start: " + file_text(m_err_path));
    const auto first_end = out.find('\n') + 1;
    m_banner = out.substr(0, first_end);
    m_map_line = out.substr(first_end);
}

Service::~Service() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    std::filesystem::remove(m_err_path);
}

std::string Service::err() const { return file_text(m_err_path); }

bool Service::wait_for_err(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (err().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return err().find(text) != std::string::npos;
}

int Service::thread_count() const {
    std::string status = file_text("/proc/" + std::to_string(m_pid) + "/status");
    auto pos = status.find("Threads:");
    return pos == std::string::npos ? -1 : std::atoi(status.c_str() + pos + 8);
}

long Service::rss_kib() const {
    std::string status = file_text("/proc/" + std::to_string(m_pid) + "/status");
    auto pos = status.find("VmRSS:");
    return pos == std::string::npos ? -1 : std::atol(status.c_str() + pos + 6);
}

double Service::cpu_seconds() const {
    // Fields 14 and 15 of /proc/PID/stat, after the command name in parentheses.
    std::string stat = file_text("/proc/" + std::to_string(m_pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
