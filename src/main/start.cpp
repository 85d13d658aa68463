#include "main/start.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "arome/lauf.hpp"
#include "arome/modell.hpp"
#include "dienst/server.hpp"
#include "holen/dateien.hpp"
#include "holen/grundkarte.hpp"
#include "holen/upstream.hpp"
#include "zeit/zeit.hpp"
#include "gemein/deskriptor.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"

const char* const HELP_TEXT =
    "Aufruf: himmelwart [serve [port] | seed [lat0 lon0 lat1 lon1 zmin zmax] | probe]\n"
    "\n"
    "Wetterkarten-Dienst auf 127.0.0.1: Grundkarte, Regenradar, stündliche Niederschlagsvorhersage,\n"
    "Temperatur und Wind, mit eigener Kartenseite. Alles wird im Cache-Ordner aufbewahrt.\n"
    "\n"
    "Befehle:\n"
    "  serve [port]   den Dienst starten (auch ohne Befehl; Port 8642);\n"
    "                 die Karte öffnet sich unter http://127.0.0.1:{port}/\n"
    "  seed lat0 lon0 lat1 lon1 zmin zmax\n"
    "                 Grundkarten-Kacheln eines Gebiets vorab laden, ohne Gebiet drei\n"
    "                 voreingestellte; nur von einem Kachelserver, der das erlaubt\n"
    "                 (nie von tile.openstreetmap.org); frische Kacheln bleiben, ältere\n"
    "                 werden beim Server nachgefragt\n"
    "  probe          Exit-Status 0, wenn ein Dienst auf 127.0.0.1:8642 antwortet, sonst 1\n"
    "  --help, -h, hilfe   diese Hilfe;  --version   die Version\n"
    "\n"
    "Umgebung (leer gilt als nicht gesetzt; nur ein leeres HOME wird abgelehnt):\n"
    "  HOME                            Cache in $HOME/MyDocs/tropfblick/cache (sonst /home/user)\n"
    "  TZ                              Zeitzone der Beschriftungen (sonst Europe/Vienna)\n"
    "  SSL_CERT_FILE                   CA-Bündel statt der eingebauten Stammzertifikate\n"
    "  TROPFBLICK_OSM_BASE             Kachelserver der Grundkarte\n"
    "  TROPFBLICK_RAINVIEWER_API_BASE  RainViewer-Schnittstelle (Radarbilder-Liste)\n"
    "  TROPFBLICK_RAINVIEWER_TILE_BASE RainViewer-Kachelserver\n"
    "  TROPFBLICK_GEOSPHERE_BASE       Datenhub von GeoSphere Austria\n"
    "  TROPFBLICK_GEOSPHERE_MODEL      Vorhersagemodell: nwp-v2-1h-1km oder nwp-v1-1h-2500m\n"
    "  TROPFBLICK_GEOSPHERE_FORMAT     Format der Gitterantwort: netcdf oder geojson\n"
    "  TROPFBLICK_OPENMETEO_BASE       Open-Meteo-Vorhersagen\n"
    "  TROPFBLICK_CONTACT              Kontakt (E-Mail oder Webseite) im User-Agent, damit die\n"
    "                                  Betreiber der Kachelserver sich melden können; ohne ihn\n"
    "                                  keine neuen Kacheln von tile.openstreetmap.org\n"
    "\n"
    "Einstellungsdatei $HOME/MyDocs/tropfblick/tropfblick.conf: Zeilen NAME=Wert für diese\n"
    "Variablen außer HOME, als Text gelesen (nie von einer Shell); die Umgebung hat Vorrang.\n";

Status check_home() {
    const char* home = std::getenv("HOME");
    if (home && *home == '\0') {
        return fail("HOME ist leer: der Cache-Ordner läge im aktuellen Ordner; HOME setzen oder entfernen");
    }
    return {};
}

void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free descriptor, which is this one.
            int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) ::close(opened);
        }
    }
    const char* tz = std::getenv("TZ");
    if (tz == nullptr || *tz == '\0') ::setenv("TZ", "Europe/Vienna", 1);
    // Large buffers (forecast documents of ~18 MB, images) go back to the system when freed;
    // glibc's sliding threshold would otherwise keep them in the heap for the life of the process.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::tzset();
}

std::uint16_t parse_port(std::string_view arg) {
    if (!arg.empty() && arg.front() == '+') arg.remove_prefix(1);
    if (arg.empty()) return DEFAULT_PORT;
    // Leading zeros are allowed in any number ("0009000" is 9000); the value is capped as it
    // grows, so a long run of digits cannot overflow.
    unsigned value = 0;
    for (char c : arg) {
        if (c < '0' || c > '9') return DEFAULT_PORT;
        value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 65536u);
    }
    return value > 65535 ? DEFAULT_PORT : static_cast<std::uint16_t>(value);
}

namespace {

// Truncation toward zero with saturation; not-a-number and negatives give 0.
std::uint32_t zoom_from_double(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Temporaries of an interrupted write older than this are left-overs of a crash.
constexpr std::int64_t STALE_TEMPORARY_SECS = 60;

// The hourly sweep of a running service on the wall clock, beside the connection threads.
void start_cache_sweeper(const std::string& dir) {
    CacheSweeper sweeper{
        dir,
        [] { return now_unix_ns(); },
        [](std::int64_t due_ns) {
            for (std::int64_t now = now_unix_ns(); now < due_ns; now = now_unix_ns()) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(due_ns - now));
            }
        },
        [] { return pause_forecast_passes(); },
    };
    std::thread([sweeper = std::move(sweeper)]() mutable { sweeper.run(std::numeric_limits<std::size_t>::max()); })
        .detach();
}

}  // namespace

std::optional<SeedBox> parse_seed_box(const std::vector<std::string>& words) {
    if (words.size() < 6) return std::nullopt;
    double v[6];
    for (int k = 0; k < 6; ++k) {
        auto parsed = parse_f64(words[static_cast<std::size_t>(k)]);
        if (!parsed) return std::nullopt;
        v[k] = *parsed;
    }
    return SeedBox{{v[0], v[1], v[2], v[3]}, zoom_from_double(v[4]), zoom_from_double(v[5])};
}

std::size_t cleanup_cache(const std::string& dir, std::int64_t now_ns) {
    std::size_t removed = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return removed;
    while (dirent* entry = ::readdir(d)) {
        std::string name = to_utf8_lossy(entry->d_name);
        if (name == "." || name == "..") continue;
        const CacheFileKind kind = cache_file_kind(name);
        if (kind == CacheFileKind::base_tile_record) {
            // A tile's record stays while its tile is there; one left alone is removed.
            std::string record(entry->d_name);
            std::string tile = join_path(dir, record.substr(0, record.size() - std::string_view(".meta").size()));
            if (!file_present(tile) && ::unlink(join_path(dir, record).c_str()) == 0) ++removed;
            continue;
        }
        const bool temporary = kind == CacheFileKind::write_temporary;
        if (!temporary && !expires_with_age(kind)) continue;
        std::string path = join_path(dir, entry->d_name);
        auto age = file_age_seconds(path, now_ns);
        if (!age) continue;
        if (*age > (temporary ? STALE_TEMPORARY_SECS : CACHE_MAX_AGE_SECS) && ::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

void CacheSweeper::run(std::size_t rounds) {
    std::int64_t last = now_ns();
    for (std::size_t round = 0; round < rounds; ++round) {
        sleep_until_ns(last + SWEEP_INTERVAL_SECS * 1'000'000'000);
        std::size_t removed = 0;
        {
            auto held = exclude();
            last = now_ns();
            removed = cleanup_cache(dir, last);
        }
        if (removed > 0) log_line(fill("Aufräumen: {} alte Dateien entfernt", removed));
    }
}

Result<std::uint16_t> bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error_text(errno));
    return ntohs(addr.sin_port);
}

Result<int> open_listener(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(os_error_text(errno));
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0) {
        return fail(os_error_text(errno));
    }
    return fd.release();  // the listener lives as long as the process
}

void run_serve(std::uint16_t port) {
    if (auto home = check_home(); !home) {
        log_line(fill("Dienst: {}", home.error().text));
        std::exit(1);
    }
    if (auto model = forecast_model(); !model) {
        log_line(fill("Dienst: {}", model.error().text));
        std::exit(1);
    }
    if (auto format = grid_format(); !format) {
        log_line(fill("Dienst: {}", format.error().text));
        std::exit(1);
    }
    // Every connection needs descriptors; the accept loop sizes its bound by what is allowed.
    raise_open_file_limit();
    std::string dir = cache_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        log_line(fill("Dienst: {}", os_error_text(ec.value())));
        std::exit(1);
    }
    cleanup_cache(dir, now_unix_ns());
    auto listener = open_listener(port);
    if (!listener) {
        log_line(fill("Dienst: {}", listener.error().text));
        std::exit(1);
    }
    auto bound = bound_port(*listener);
    if (!bound) {
        log_line(fill("Dienst: {}", bound.error().text));
        std::exit(1);
    }
    // The first line is read by the phone's map client; the second is the link a person opens.
    std::fputs(fill("tropfblick: http://127.0.0.1:{}/index.json\nKarte: http://127.0.0.1:{}/\n", *bound, *bound).c_str(),
               stdout);
    std::fflush(stdout);
    if (auto refused = contact_refusal(osm_base())) log_line(fill("Grundkarte: {}", *refused));
    start_cache_sweeper(dir);
    accept_loop(*listener);
}
