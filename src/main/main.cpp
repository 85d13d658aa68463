// himmelwart: the command line. Dispatches to serve, seed or probe, or prints help or the version.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "holen/grundkarte.hpp"
#include "main/einstellungen.hpp"
#include "main/probe.hpp"
#include "main/start.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"

namespace {

int unknown_command(const std::string& word) {
    log_line(fill("unbekannt: {}", to_utf8_lossy(word)));
    log_line(USAGE_LINE);
    return 1;
}

int run_seed(const std::vector<std::string>& words) {
    if (auto home = check_home(); !home) {
        log_line(fill("seed: {}", home.error().text));
        return 1;
    }
    auto box = parse_seed_box(words);
    auto seeded = seed_tiles(box ? std::vector<SeedBox>{*box} : DEFAULT_SEED_BOXES);
    if (!seeded) {
        log_line(seeded.error().text);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string command = args.empty() ? "serve" : args[0];
    // The settings file, for the commands that reach upstreams: read before the process set-up
    // gives TZ its default, so that a TZ of the file counts (one of the environment still wins).
    // An empty HOME is refused by both commands; the file is not looked for then (it would be
    // a path relative to wherever the program was started).
    const char* home = std::getenv("HOME");
    const bool with_settings = (command == "serve" || command == "seed") && !(home != nullptr && *home == '\0');
    const std::string settings_file = with_settings ? settings_path() : std::string{};
    const Settings settings = with_settings ? load_settings(settings_file) : Settings{};

    prepare_process();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    for (const auto& arg : args) {
        if (!is_valid_utf8(arg)) return unknown_command(arg);
    }
    if (with_settings) {
        apply_settings(settings_file, settings);
        ::tzset();
    }
    if (command == "--help" || command == "-h" || command == "hilfe") {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    if (command == "--version") {
        std::fputs(fill("himmelwart {}\n", HIMMELWART_VERSION).c_str(), stdout);
        return 0;
    }
    if (command == "serve") run_serve(args.size() > 1 ? parse_port(args[1]) : DEFAULT_PORT);
    if (command == "seed") return run_seed({args.begin() + 1, args.end()});
    if (command == "probe") return run_probe();
    return unknown_command(command);
}
