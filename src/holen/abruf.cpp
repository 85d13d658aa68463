#include "holen/abruf.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "holen/kontingent.hpp"
#include "holen/upstream.hpp"
#include "holen/zertifikate.hpp"
#include "gemein/text.hpp"

namespace {

constexpr std::string_view USER_AGENT = "tropfblick-n950/2.0 (personal use)";
constexpr int ATTEMPTS = 3;
constexpr long MAX_REDIRECTS = 4;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The most of an error answer's body that is kept (it is read only for its `detail`).
constexpr std::size_t ERROR_BODY_LIMIT = 16384;

struct BodySink {
    CURL* handle;
    std::string* body;
    bool sized = false;
    const FetchOptions* options;
    bool too_large = false;  // the body passed options->max_body
};

// Whether an answer of this status is read as an answer (not as an error's explanation).
bool answered(long status, const FetchOptions& options) {
    return status < 400 || (status == 404 && options.answer_not_found);
}

// Appends a piece of the (already decoded) body. Running out of memory fails the attempt
// instead of throwing through the C library. The first piece reserves the declared length, so a
// large document is not copied again and again while it grows.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool answer = answered(status, *sink->options);
    // An error answer is not read beyond what its explanation needs.
    if (!answer && sink->body->size() + length > ERROR_BODY_LIMIT) return 0;
    const std::size_t max_body = sink->options->max_body;
    if (answer && max_body > 0 && sink->body->size() + length > max_body) {
        sink->too_large = true;
        return 0;
    }
    try {
        if (!sink->sized && answer) {
            sink->sized = true;
            curl_off_t declared = -1;
            if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
                declared > 0 && static_cast<std::uint64_t>(declared) < (std::uint64_t{1} << 30)) {
                if (max_body > 0 && static_cast<std::uint64_t>(declared) > max_body) {
                    sink->too_large = true;
                    return 0;
                }
                sink->body->reserve(static_cast<std::size_t>(declared));
            }
        }
        sink->body->append(data, length);
    } catch (...) {
        return 0;
    }
    return length;
}

// The most header lines of one response that are kept for the caller.
constexpr std::size_t KEPT_HEADERS = 100;

struct HeaderSink {
    bool gzip = false;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response
};

// Notes whether the final response declares a gzip body and keeps its header lines. Every
// response of the exchange passes through here (redirects and interim answers too); each status
// line starts afresh.
std::size_t note_header(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t length = size * count;
    auto* sink = static_cast<HeaderSink*>(user);
    try {
        std::string_view line(data, length);
        if (line.size() >= 5 && std::equal(line.begin(), line.begin() + 5, "http/", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            sink->gzip = false;
            sink->headers.clear();
            return length;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string_view::npos ? std::string_view{} : value.substr(first, last - first + 1);
        if (name == "content-encoding") {
            std::string lowered(value);
            for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            sink->gzip = lowered == "gzip" || lowered == "x-gzip";
        }
        if (sink->headers.size() < KEPT_HEADERS) sink->headers.emplace_back(std::move(name), std::string(value));
    } catch (...) {
        return 0;
    }
    return length;
}

// The most a gzip trailer's size may have reserved before decoding.
constexpr std::uint32_t GUNZIP_RESERVE_LIMIT = 256u << 20;

// The decoded bytes of a whole gzip body (one or more members). A stream that is cut short, has
// trailing bytes or fails its check sum is an error: a body that does not decode completely must
// never pass for a complete one.
// With `max_size` above 0, a body that decodes to more fails and sets `*too_large`.
Result<std::string> gunzip(const std::string& packed, std::size_t max_size = 0, bool* too_large = nullptr) {
    if (packed.empty()) return std::string{};  // no body at all, as after a 204
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("gzip: zlib nicht verfuegbar");
    std::string out;
    // The trailer of the (last) member tells the decoded size: reserved at once, the decoded
    // document is never copied while it grows (which held it twice, once half-sized).
    if (packed.size() >= 18) {
        const auto byte = [&](std::size_t from_end) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(packed[packed.size() - from_end]));
        };
        const std::uint32_t declared = byte(4) | byte(3) << 8 | byte(2) << 16 | byte(1) << 24;
        if (declared <= GUNZIP_RESERVE_LIMIT) {
            try {
                out.reserve(declared);
            } catch (...) {
                // Only a hint: the body grows as it decodes.
            }
        }
    }
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    std::size_t left = packed.size();
    int rc = Z_OK;
    std::string problem;
    while (true) {
        if (z.avail_in == 0 && left > 0) {
            uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            z.avail_in = chunk;
            left -= chunk;
        }
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        try {
            out.append(buf, sizeof buf - z.avail_out);
        } catch (...) {
            inflateEnd(&z);
            return fail("gzip: zu wenig Speicher");
        }
        if (max_size > 0 && out.size() > max_size) {
            inflateEnd(&z);
            if (too_large) *too_large = true;
            return fail(fill("Antwort größer als {} Bytes", max_size));
        }
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0 && left == 0) break;
            // Another member follows.
            if (inflateReset(&z) != Z_OK) break;
            continue;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
            problem = "unexpected end of stream";
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            problem = z.msg ? z.msg : zError(rc);
            break;
        }
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return fail(fill("gzip-Daten fehlerhaft: {}", problem));
    return out;
}

struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
        curl_slist_free_all(headers);
    }
};

std::string status_text(long status, const std::string& url, const char* final_url) {
    std::string final_text = final_url ? final_url : url;
    std::string text = fill("HTTP-Status {} von {}", status, final_text);
    if (final_text != url) text += fill(" (umgeleitet von {})", url);
    return text;
}

// The `detail` text of a JSON error answer, at most DETAIL_CHARACTERS characters without control
// characters; empty when the body is no JSON object with a string `detail`.
constexpr std::size_t DETAIL_CHARACTERS = 200;

std::string error_detail(const std::string& body, bool gzip) {
    std::string plain;
    if (gzip) {
        auto decoded = gunzip(body);
        if (!decoded) return {};
        plain = std::move(*decoded);
    }
    auto doc = parse_json(gzip ? plain : body);
    if (!doc) return {};
    const Json* detail = member(*doc, "detail");
    const std::string* text = detail ? string_value(*detail) : nullptr;
    if (!text) return {};
    // The reader has checked the UTF-8; C0 controls, DEL and the C1 controls (U+0080 to U+009F)
    // are dropped, and the cut falls between characters.
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text->size() && characters < DETAIL_CHARACTERS;) {
        const auto lead = static_cast<unsigned char>((*text)[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const bool control = lead < 0x20 || lead == 0x7F ||
                             (lead == 0xC2 && i + 1 < text->size() && static_cast<unsigned char>((*text)[i + 1]) < 0xA0);
        if (!control) {
            out.append(*text, i, length);
            ++characters;
        }
        i += length;
    }
    return out;
}

// Statuses that say the same request will fail again: every 4xx but 408 (request timeout) and
// 429 (too many requests).
bool final_status(long status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

// What one attempt came to: the answer, or a failure and whether another attempt may help.
struct Outcome {
    Result<FetchedAnswer> body;
    bool final = false;
};

// The requests of one attempt as the handed budget counts them: the slot taken before the first
// request, and a slot of its own for every redirect followed.
struct Counting {
    CURL* handle = nullptr;
    std::chrono::steady_clock::time_point deadline;  // the attempt's overall limit
    FetchBudget* budget = nullptr;
    Priority priority = Priority::foreground;
    std::optional<BudgetSlot> first;  // taken before the first request
    bool first_sent = false;
    std::optional<Error> refused;  // a redirect that found no slot
};

// Called right before each request of an attempt goes out, the first and every redirect
// followed: the request's slot has its window start now. A redirect asks the budget for a slot
// of its own; when none frees in time the transfer ends here, unsent.
int before_request(void* user, char*, char*, int, int) {
    auto* counting = static_cast<Counting*>(user);
    if (!counting->first_sent) {
        counting->first_sent = true;
        if (counting->first) counting->first->sent();
        return CURL_PREREQFUNC_OK;
    }
    if (!counting->budget) return CURL_PREREQFUNC_OK;
    try {
        char* url = nullptr;  // the address of the request about to go out
        if (curl_easy_getinfo(counting->handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) {
            return CURL_PREREQFUNC_ABORT;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(counting->deadline -
                                                                                std::chrono::steady_clock::now());
        auto slot = counting->budget->slot_for(url, counting->priority, std::max(left, std::chrono::milliseconds{0}));
        if (!slot) {
            counting->refused = std::move(slot.error());
            return CURL_PREREQFUNC_ABORT;
        }
        if (*slot) (*slot)->sent();
        return CURL_PREREQFUNC_OK;
    } catch (...) {
        return CURL_PREREQFUNC_ABORT;
    }
}

// The first request's slot of the handed budget, and the attempt's limits less the time spent
// waiting for it. A budget without a slot is no failure that passes within one call: it ends the
// fetch at once.
struct FirstSlot {
    std::optional<BudgetSlot> slot;
    FetchLimits left;
};

Result<FirstSlot> first_slot(const std::string& url, const FetchLimits& limits) {
    if (!limits.budget) return FirstSlot{std::nullopt, limits};
    const auto asked = std::chrono::steady_clock::now();
    auto slot = limits.budget->slot_for(url, limits.priority, limits.total);
    if (!slot) return std::unexpected(std::move(slot.error()));
    FetchLimits left = limits;
    left.total -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    left.total = std::max(left.total, std::chrono::milliseconds{1});
    left.connect = std::min(left.connect, left.total);
    return FirstSlot{std::move(*slot), left};
}

// The request itself: address, headers, time limits, redirects, protocols and peer checks.
Status set_up_request(Easy& easy, const std::string& url, const std::vector<std::string>& extra_headers,
                      const FetchLimits& left, const FetchOptions& options) {
    CURL* c = easy.handle;
    // The gzip body is decoded here, not by the client, which passes a stream that ends early or
    // fails its check sum as complete.
    easy.headers = curl_slist_append(nullptr, "Accept: */*");
    easy.headers = curl_slist_append(easy.headers, "Accept-Encoding: gzip");
    for (const std::string& header : extra_headers) easy.headers = curl_slist_append(easy.headers, header.c_str());
    const std::string agent = user_agent();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (options.head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.total.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // A fetch that starts on https never follows a redirect to plain http; one that starts on
    // http (a test server or a local mirror) may go on to either.
    const bool secure = url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS,
                     static_cast<long>(secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // An empty proxy turns proxies off, also those named by the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    return use_root_certificates(c);
}

// An answer of status 400 or more: its failure, naming the status and the final address with the
// answer's `detail`. A 429 that the handed budget pauses for ends the fetch, telling the pause.
Outcome status_failure(long status, const std::string& url, const char* final_url, const std::string& body,
                       const HeaderSink& header_sink, const FetchLimits& limits) {
    std::string text = status_text(status, url, final_url);
    if (std::string detail = error_detail(body, header_sink.gzip); !detail.empty()) text += ": " + detail;
    if (status == 429 && limits.budget) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        if (const auto pause = limits.budget->too_many_requests(header_sink.headers, now)) {
            // Another attempt would only find the budget paused.
            Error refused{std::move(text)};
            refused.retry_after_secs = static_cast<long>(pause->count());
            refused.status = status;
            return {std::unexpected(std::move(refused)), true};
        }
    }
    Outcome failed{fail(std::move(text)), final_status(status)};
    failed.body.error().status = status;
    return failed;
}

// One attempt with a fresh client: the body, or the client's description of the failure.
Outcome attempt(const std::string& url, const std::vector<std::string>& extra_headers, const FetchLimits& limits,
                const FetchOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    auto first = first_slot(url, limits);
    if (!first) return {std::unexpected(std::move(first.error())), true};
    Counting counting{.handle = nullptr,
                      .deadline = started + limits.total,
                      .budget = limits.budget,
                      .priority = limits.priority,
                      .first = std::move(first->slot),
                      .first_sent = false,
                      .refused = std::nullopt};

    Easy easy;
    if (!easy.handle) return {fail("HTTP-Client nicht verfuegbar")};
    CURL* c = easy.handle;
    counting.handle = c;
    if (auto ready = set_up_request(easy, url, extra_headers, first->left, options); !ready) {
        return {std::unexpected(ready.error())};
    }
    // Error answers are read too (a little of them), for the explanation they may carry.
    std::string body;
    BodySink sink{c, &body, false, &options};
    HeaderSink header_sink;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, note_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &header_sink);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &counting);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = curl_easy_perform(c);
    if (counting.refused) return {std::unexpected(std::move(*counting.refused)), true};
    // The same request would bring the same oversized answer again.
    if (sink.too_large) return {fail(fill("Antwort größer als {} Bytes", options.max_body)), true};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* final_url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
    // A status failure, also when the error answer was cut short on purpose or broke off.
    if (!answered(status, options) && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE)) {
        return status_failure(status, url, final_url, body, header_sink, limits);
    }
    if (rc != CURLE_OK) return {fail(error_buffer[0] ? error_buffer : curl_easy_strerror(rc))};
    if (header_sink.gzip) {
        bool too_large = false;
        auto decoded = gunzip(body, options.max_body, &too_large);
        if (!decoded) return {std::unexpected(std::move(decoded.error())), too_large};
        body = std::move(*decoded);
    }
    return {FetchedAnswer{status, std::move(body), std::move(header_sink.headers)}};
}

}  // namespace

std::string sent_contact() {
    std::string contact = contact_setting();
    // A contact that would break the header line is not sent.
    const bool printable = std::all_of(contact.begin(), contact.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte != 0x7F;
    });
    return printable ? contact : std::string{};
}

std::string user_agent() {
    std::string agent(USER_AGENT);
    if (const std::string contact = sent_contact(); !contact.empty()) agent.insert(agent.size() - 1, "; " + contact);
    return agent;
}

Result<std::string> fetch_bytes(const std::string& url) { return fetch_bytes(url, FetchLimits{}); }

Result<std::string> fetch_bytes(const std::string& url, const FetchLimits& limits) {
    auto answer = fetch_answer(url, {}, limits);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return std::move(answer->body);
}

Result<FetchedAnswer> fetch_answer(const std::string& url, const std::vector<std::string>& extra_headers,
                                   const FetchLimits& limits) {
    return fetch_answer(url, extra_headers, limits, FetchOptions{});
}

Result<FetchedAnswer> fetch_answer(const std::string& url, const std::vector<std::string>& extra_headers,
                                   const FetchLimits& limits, const FetchOptions& options) {
    global_init_once();
    Error last_failure;
    for (int number = 1; number <= ATTEMPTS; ++number) {
        Outcome outcome = attempt(url, extra_headers, limits, options);
        if (outcome.body) return std::move(outcome.body);
        last_failure = std::move(outcome.body.error());
        // A failure that the same request would meet again ends the fetch at once.
        if (outcome.final) break;
        std::this_thread::sleep_for(limits.pause);
    }
    last_failure.text = fill("holen gescheitert: {} ({})", url, last_failure.text);
    return std::unexpected(std::move(last_failure));
}

Result<Json> fetch_json(const std::string& url) { return fetch_json(url, FetchLimits{}); }

Result<Json> fetch_json(const std::string& url, const FetchLimits& limits) {
    auto body = fetch_bytes(url, limits);
    if (!body) return std::unexpected(body.error());
    auto doc = parse_json(*body);
    if (!doc) return fail(fill("{}: {}", url, doc.error().text));
    return doc;
}
