// The command line and start-up of the real executable.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

// The tests compare this text byte for byte, as the end of an error or the start of the help, so a
// change to the program's usage line has to be made here as well.
const std::string USAGE = "Aufruf: himmelwart [serve [port] | seed [lat0 lon0 lat1 lon1 zmin zmax] | probe]\n";

TEST(CommandLine, UnknownCommandsPrintTwoLinesAndExit1) {
    TempDir home;
    // Commands match exactly and with regard to case: near misses such as "Serve", "-hh" or
    // "--Version" count as unknown and are not corrected.
    for (std::string word : {"SEED", "Serve", "help", "--help=x", "-hh", "-H", "--Version", "-v", "Hilfe", ""}) {
        RunResult r = run_himmelwart({word}, service_env(home.path()));
        EXPECT_EQ(r.exit_status, 1) << word;
        EXPECT_EQ(r.err, "unbekannt: " + word + "\n" + USAGE) << word;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, HelpAndVersion) {
    TempDir home;
    // The first word decides. "hilfe serve" prints the help and does not start the service.
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"hilfe"}, {"hilfe", "serve"}}) {
        RunResult r = run_himmelwart(words, service_env(home.path()));
        EXPECT_EQ(r.exit_status, 0) << words[0];
        EXPECT_TRUE(r.out.starts_with(USAGE)) << r.out;
        for (const char* named : {"serve", "seed", "probe", "HOME", "TZ", "SSL_CERT_FILE", "TROPFBLICK_OSM_BASE",
                                  "TROPFBLICK_GEOSPHERE_MODEL", "TROPFBLICK_OPENMETEO_BASE"}) {
            EXPECT_NE(r.out.find(named), std::string::npos) << named;
        }
        EXPECT_EQ(r.err, "");
    }
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "extra"}}) {
        RunResult r = run_himmelwart(words, service_env(home.path()));
        EXPECT_EQ(r.exit_status, 0);
        // The version macro is joined to its neighbours as adjacent string literals, so it has to
        // expand to a string literal for this to compile.
        EXPECT_EQ(r.out, "himmelwart " HIMMELWART_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
    // Neither started a service nor created the cache.
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/MyDocs"));
}

TEST(CommandLine, AnEmptyHomeIsRefused) {
    TempDir home, cwd;
    ChildEnv env = service_env(home.path());
    env["HOME"] = "";
    // Both commands have to refuse with the same sentence. Only the prefix differs: "Dienst" for
    // serve, "seed" for seed.
    for (auto [words, context] : {std::pair<std::vector<std::string>, std::string>{{"serve", "0"}, "Dienst"},
                                  {{"seed", "47", "15", "47.1", "15.1", "8", "8"}, "seed"}}) {
        // env -C starts the program inside the empty directory cwd, so a cache folder created
        // relative to the current directory would turn up there and fail the check after the loop.
        RunResult r = run_himmelwart(words, env, std::chrono::seconds(60), {"env", "-C", cwd.path()});
        EXPECT_EQ(r.exit_status, 1) << words[0];
        EXPECT_EQ(r.err, context + ": HOME ist leer: der Cache-Ordner läge im aktuellen Ordner; HOME setzen oder "
                                   "entfernen\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "nothing written where it was started";
}

TEST(CommandLine, ArgumentsThatAreNotUtf8AreUnknown) {
    TempDir home;
    RunResult r = run_himmelwart({"serve", "\xff\xfe"}, service_env(home.path()));
    EXPECT_EQ(r.exit_status, 1);
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each is shown as one U+FFFD, the bytes EF BF
    // BD. The message names the argument that could not be read, not the valid "serve" before it.
    EXPECT_EQ(r.err, "unbekannt: \xef\xbf\xbd\xef\xbf\xbd\n" + USAGE);
}

TEST(Serve, BannerNamesThePortAndTheCacheDirectoryIsCreated) {
    TempDir home;
    std::uint16_t port = free_port();
    Service service(home.path(), port);
    EXPECT_EQ(service.banner(), "tropfblick: http://127.0.0.1:" + std::to_string(port) + "/index.json\n");
    EXPECT_EQ(service.map_line(), "Karte: http://127.0.0.1:" + std::to_string(port) + "/\n");
    struct stat st;
    EXPECT_EQ(::stat((home.path() + "/MyDocs/tropfblick/cache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // By default the tile server is OpenStreetMap's and no contact is set: one line says so.
    ASSERT_TRUE(service.wait_for_err("\n"));
    // The wait above has seen a newline, so the first line is complete. The copy lets all the
    // checks below look at the same text.
    const std::string err = service.err();
    EXPECT_TRUE(err.starts_with("Grundkarte: Kachelserver tile.openstreetmap.org verlangt ")) << err;
    EXPECT_NE(err.find("TROPFBLICK_CONTACT"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Serve, PortZeroNamesThePortTheSystemChose) {
    TempDir home;
    Service service(home.path(), 0, {}, {"serve", "0"});
    const std::string& banner = service.banner();
    const std::string prefix = "tropfblick: http://127.0.0.1:", suffix = "/index.json\n";
    // This has to be an ASSERT: with a banner of another shape the length computed below could
    // wrap around, and stoi could throw on what was cut out.
    ASSERT_TRUE(banner.starts_with(prefix) && banner.ends_with(suffix)) << banner;
    // For port 40123 the banner has 46 characters. Less 29 for the prefix and 12 for the suffix, 5
    // remain: "40123".
    const std::string port = banner.substr(prefix.size(), banner.size() - prefix.size() - suffix.size());
    EXPECT_NE(port, "0");
    EXPECT_EQ(service.map_line(), "Karte: http://127.0.0.1:" + port + "/\n");
    // A 404 is still an answer from the service, so the port in the banner is the one it really
    // listens on.
    EXPECT_EQ(http_get(static_cast<std::uint16_t>(std::stoi(port)), "/x").status, 404);
}

TEST(Serve, PlusSignedPortIsAccepted) {
    TempDir home;
    std::uint16_t port = free_port();
    // The word after the port is ignored, not reported as unknown.
    Service service(home.path(), port, {}, {"serve", "+" + std::to_string(port), "extra"});
    EXPECT_EQ(service.banner(), "tropfblick: http://127.0.0.1:" + std::to_string(port) + "/index.json\n");
    EXPECT_EQ(http_get(port, "/x").status, 404);
}

TEST(Serve, LeadingZerosOfThePortAreAccepted) {
    TempDir home;
    // Port 40123 is passed as 00040123 and +0040123. The zeros must neither make the number too
    // long nor turn it into an octal one.
    for (const std::string prefix : {"000", "+00"}) {
        std::uint16_t port = free_port();
        Service service(home.path(), port, {}, {"serve", prefix + std::to_string(port)});
        EXPECT_EQ(service.banner(), "tropfblick: http://127.0.0.1:" + std::to_string(port) + "/index.json\n") << prefix;
        EXPECT_EQ(http_get(port, "/x").status, 404) << prefix;
    }
}

TEST(Serve, BusyPortExits1AfterTheCleanup) {
    TempDir home;
    std::uint16_t port = free_port();
    Service first(home.path(), port);
    // The file is put down only once the first service is up. That start has created the
    // directory, and its own cleanup would have removed an older file, leaving the second start
    // nothing to show.
    std::string stale = home.path() + "/MyDocs/tropfblick/cache/rv_1_1_1_1.png";
    std::ofstream(stale) << "old";
    // Access and modification time are both set to 1000 seconds after the epoch, far beyond the
    // 14400 seconds after which an rv_ file is dropped.
    timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);

    RunResult second = run_himmelwart({"serve", std::to_string(port)}, service_env(home.path()));
    EXPECT_EQ(second.exit_status, 1);
    // 98 is EADDRINUSE on Linux. The message carries the system's text and the number, so this
    // line holds for that platform only.
    EXPECT_EQ(second.err, "Dienst: Address already in use (os error 98)\n");
    EXPECT_EQ(second.out, "");
    EXPECT_NE(::access(stale.c_str(), F_OK), 0) << "the cleanup runs before the listener";
}

TEST(Serve, CacheDirectoryThatCannotBeCreated) {
    TempDir home;
    // A plain file in the way makes creating directories below it fail with ENOTDIR, even for
    // root, whom missing write permission would not stop.
    std::ofstream(home.join("MyDocs")) << "a file where a directory belongs";
    RunResult r = run_himmelwart({"serve", std::to_string(free_port())}, service_env(home.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.starts_with("Dienst: ")) << r.err;
    EXPECT_NE(r.err.find("(os error 20)"), std::string::npos) << r.err;  // not a directory
}

TEST(Serve, CleanupAgeBoundaryAtStart) {
    TempDir home;
    std::string cache = home.path() + "/MyDocs/tropfblick/cache";
    std::filesystem::create_directories(cache);
    // All ages count back from this one reading, taken before the service starts. With a start 2
    // seconds later the cleanup sees 14397 seconds for the file to be kept and 14403 for those to
    // go.
    const std::int64_t now = now_unix();
    // Files named rv_, fcst_ and temps_ go once they are older than four hours (14400 s). The osm_
    // and grid files stay even at 10000000 s, about 116 days.
    struct Case {
        const char* name;
        std::int64_t age;
        bool kept;
    };
    // Start-up follows within a second or two; ages leave that much room on the kept side.
    const Case cases[] = {
        {"rv_1_2_3_4.png", 14400 - 5, true}, {"rv_1_2_3_5.png", 14401, false},
        {"fcst_1.png", 14401, false},         {"temps_1.json", 14401, false},
        {"osm_1_2_3.png", 10000000, true},    {"grid.json", 10000000, true},
        {"grid_nwp-v2-1h-1km.json", 10000000, true},
    };
    for (const auto& c : cases) {
        std::string path = cache + "/" + c.name;
        // The temporary stream is closed at the end of this statement. The times must be set after
        // that, because a later write would move the modification time back to the present.
        std::ofstream(path) << "x";
        timespec times[2] = {{static_cast<time_t>(now - c.age), 0}, {static_cast<time_t>(now - c.age), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Service service(home.path(), free_port());
    for (const auto& c : cases) EXPECT_EQ(::access((cache + "/" + c.name).c_str(), F_OK) == 0, c.kept) << c.name;
}

TEST(Serve, ClosedStandardDescriptorsDoNotBecomeSockets) {
    // With stdin closed, the listener must not take descriptor 0: the service still answers.
    TempDir home;
    std::uint16_t port = free_port();
    std::vector<std::string> command = himmelwart_command({"serve", std::to_string(port)});
    // argv points into the strings of command, so that vector must stay alive and unchanged until
    // execv. Both are built before the fork, which leaves the child with little more than system
    // calls.
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ScopedEnv home_variable("HOME", home.path());  // the child's HOME
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(0);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    HttpReply reply;
    // Status 0 means no answer yet, as the service needs a moment to start. The pauses add up to
    // two seconds before the test gives up.
    for (int i = 0; i < 200 && reply.status == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reply = http_get(port, "/nothing");
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(reply.status, 404);
}

TEST(Serve, WithoutArgumentsServesOnTheDefaultPort) {
    TempDir home;
    // Other test runs on this machine may hold 8642 for a while: skip rather than fail then.
    int taken = connect_local(8642);
    // A descriptor means that something accepted the connection. It is closed first because
    // GTEST_SKIP returns from the test at once.
    if (taken >= 0) {
        ::close(taken);
        GTEST_SKIP() << "port 8642 is in use by another process on this machine";
    }
    // The optional lets the service be started inside the try block and still run for the checks
    // after it.
    std::optional<Service> service;
    try {
        service.emplace(home.path(), Service::NoArguments{}, service_env(home.path()));
    } catch (const std::runtime_error& e) {
        // Taken between the check and the start: the service ends with "Dienst: " and the error.
        if (std::string(e.what()).find("Dienst: " + os_error_text(EADDRINUSE)) != std::string::npos) {
            GTEST_SKIP() << "port 8642 was taken by another process during the start";
        }
        // Any other start-up error is a real failure and must not pass as a skipped test.
        throw;
    }
    EXPECT_EQ(service->banner(), "tropfblick: http://127.0.0.1:8642/index.json\n");
    EXPECT_EQ(http_get(8642, "/x").status, 404);
    EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/MyDocs/tropfblick/cache"));
}

TEST(Probe, TellsWhetherTheDefaultPortAnswers) {
    TempDir home;
    // Nothing must listen on 8642 for the first half; skip rather than fail on a shared machine.
    int taken = connect_local(8642);
    if (taken >= 0) {
        ::close(taken);
        GTEST_SKIP() << "port 8642 is in use on this machine";
    }
    RunResult none = run_himmelwart({"probe"}, service_env(home.path()));
    EXPECT_EQ(none.exit_status, 1);
    // The probe reports through its exit status alone, 0 or 1. Joining both outputs checks in one
    // step that it prints nothing.
    EXPECT_EQ(none.out + none.err, "");

    {
        // A service on another port must not satisfy the probe, which asks for the default port
        // and not for any running instance. The braces end this service before the next one starts
        // with the same home.
        Service other_port(home.path(), free_port());
        EXPECT_EQ(run_himmelwart({"probe"}, service_env(home.path())).exit_status, 1);
    }
    Service service(home.path(), 8642);
    // Words after "probe" are ignored and do not change the result.
    RunResult yes = run_himmelwart({"probe", "extra", "words"}, service_env(home.path()));
    EXPECT_EQ(yes.exit_status, 0);
    EXPECT_EQ(yes.out + yes.err, "");
    // The service treats the probe as an empty request and carries on.
    EXPECT_EQ(http_get(8642, "/x").status, 404);
}

}  // namespace
