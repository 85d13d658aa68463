// Request budgets: what an upstream allows, counted when the requests are sent.
//
// A caller whose upstream counts requests hands its budget to the fetch (FetchLimits::budget).
// The fetch knows no upstream: it asks the handed budget for a slot right before each request it
// sends (each attempt, each redirect followed), with the time its attempt has left, and tells it
// of a 429 answer. The budget decides which requests count (by its configured base addresses, or
// all of them), how long a request may wait, which slots it leaves to whom, and what a 429 does.
//
// RainViewer allows 100 requests per minute from one address, its API and its tile host
// together. Every request of a fetch handed rainviewer_budget() that reaches either base
// address, a redirect followed to one of them included, takes a slot from one process-wide
// budget of RAINVIEWER_REQUESTS_PER_WINDOW requests in any RAINVIEWER_WINDOW. A slot is held
// from the moment it is taken; its window starts when its request is sent (a slot whose request
// is never sent frees at once). A request waits at most RAINVIEWER_SLOT_PATIENCE for a slot and
// then fails at once, telling when one frees. Tile requests leave the last
// RAINVIEWER_FRAME_LIST_RESERVE slots of a window to the frame list. Requests of such a fetch to
// other hosts pass without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "holen/abruf.hpp"

inline constexpr std::size_t RAINVIEWER_REQUESTS_PER_WINDOW = 99;
inline constexpr std::chrono::milliseconds RAINVIEWER_WINDOW{60000};
inline constexpr std::chrono::milliseconds RAINVIEWER_SLOT_PATIENCE{2000};
inline constexpr std::size_t RAINVIEWER_FRAME_LIST_RESERVE = 5;

// At most `limit` requests sent in any span of `window`.
class RequestBudget {
public:
    // A slot taken: counted until the request is sent and for `window` after that. Dropping a
    // ticket whose request was not sent gives the slot back.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();
        // The request goes out now: the slot's window starts.
        void sent();
        std::chrono::milliseconds waited() const { return m_waited; }

    private:
        friend class RequestBudget;
        Ticket(RequestBudget* budget, std::uint64_t generation, std::chrono::milliseconds waited)
            : m_budget(budget), m_generation(generation), m_waited(waited) {}
        RequestBudget* m_budget;  // null once sent or moved from
        std::uint64_t m_generation;
        std::chrono::milliseconds m_waited;
    };

    using TimePoint = std::chrono::steady_clock::time_point;
    // Where the budget reads the time; tests give a simulated one (and then take with no patience).
    using Clock = std::function<TimePoint()>;

    RequestBudget(std::size_t limit, std::chrono::milliseconds window, Clock clock = std::chrono::steady_clock::now)
        : m_clock(std::move(clock)), m_limit(limit), m_window(window) {}

    // Waits until a slot is free with `keep_free` more slots left over, and takes it. Nothing
    // (and nothing taken) as soon as it is clear that none frees within `patience`.
    std::optional<Ticket> take(std::chrono::milliseconds patience, std::size_t keep_free = 0);

    // How long until take(_, keep_free) would find a slot, at least one second, rounded up to
    // whole seconds (the value of a Retry-After header).
    std::chrono::seconds until_free(std::size_t keep_free = 0);

    std::size_t limit();
    std::chrono::milliseconds window();

    // Another limit and window, forgetting the requests counted so far (tests only; tickets
    // still out then count no more).
    void reset(std::size_t limit, std::chrono::milliseconds window);

private:
    // Under the mutex: forgets requests whose window has passed; the time at which `keep_free`
    // more slots than the one wanted are free, or nothing while only unsent tickets stand in
    // the way (they free no earlier than a window after they are sent, or when dropped).
    std::optional<TimePoint> free_at(TimePoint now, std::size_t keep_free);
    void give_back(std::uint64_t generation, bool was_sent);

    const Clock m_clock;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // a ticket was sent or given back, or the budget reset
    std::size_t m_limit;
    std::chrono::milliseconds m_window;
    std::uint64_t m_generation = 0;
    std::size_t m_unsent = 0;                // tickets taken whose request has not gone out
    std::deque<TimePoint> m_sent;            // send times, oldest first
};

// The slot one request holds: a ticket of each limit it counts against (a budget has one or
// two). Dropping a slot whose request was not sent gives its tickets back.
struct BudgetSlot {
    std::optional<RequestBudget::Ticket> ticket;
    std::optional<RequestBudget::Ticket> other_ticket;
    void sent() {
        if (ticket) ticket->sent();
        if (other_ticket) other_ticket->sent();
    }
};

// What a fetch counts its requests against; handed by the caller (FetchLimits::budget). Any
// thread may call; an implementation keeps its state behind its own mutex.
class FetchBudget {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // A slot for one request about to go out to `url`, waited for no longer than the budget's
    // own patience and never longer than `left` (what the attempt has left); nothing when this
    // request does not count here. Error: no slot in time, with retry_after_secs set.
    virtual Result<std::optional<BudgetSlot>> slot_for(const std::string& url, Priority priority,
                                                       std::chrono::milliseconds left) = 0;

    // An answer 429 to one of the fetch's requests: the pause the budget now keeps (the fetch
    // ends, not tried again), or nothing when a 429 is a failure like others (tried again).
    virtual std::optional<std::chrono::seconds> too_many_requests(const Headers& headers, std::int64_t now_unix) = 0;

protected:
    ~FetchBudget() = default;
};

// One RequestBudget over the requests to some base addresses; requests elsewhere pass without a
// slot. A base address is a whole host and path prefix: a URL is under it when it continues with
// "/", "?" or nothing.
class SiteBudget final : public FetchBudget {
public:
    // A base address and the slots its requests leave to the others.
    struct Site {
        std::string base;
        std::size_t keep_free = 0;
    };
    struct Settings {
        std::string name;  // begins the refusal: "{name}-Anfragegrenze: ..."
        // The sites counted, read at each request (the first one a URL is under applies).
        std::function<std::vector<Site>()> sites;
        std::chrono::milliseconds patience;
        std::size_t limit;
        std::chrono::milliseconds window;
    };

    explicit SiteBudget(Settings settings);

    // The site `url` is under, if any.
    std::optional<Site> site_of(const std::string& url) const;

    // Error: "{name}-Anfragegrenze: keine der {} Anfragen je {} ms binnen {} ms frei", with
    // retry_after_secs set.
    Result<std::optional<BudgetSlot>> slot_for(const std::string& url, Priority priority,
                                               std::chrono::milliseconds left) override;
    // A 429 is tried again like other failures; each attempt takes its slot.
    std::optional<std::chrono::seconds> too_many_requests(const Headers&, std::int64_t) override {
        return std::nullopt;
    }

    // Another limit and window, forgetting the requests counted so far (tests only).
    void reset(std::size_t limit, std::chrono::milliseconds window) { m_requests.reset(limit, window); }

private:
    const Settings m_settings;
    RequestBudget m_requests;
};

// The process-wide budget of the RainViewer API and tile host, handed by the radar fetches.
SiteBudget& rainviewer_budget();

// GeoSphere's dataset API allows HUB_REQUESTS_PER_SECOND requests in any second and
// HUB_REQUESTS_PER_HOUR in any hour from one client, over every dataset together: the grid
// forecast, the time series, the station list and values, the nowcast. Each of these requests
// takes a slot of one HubBudget, handed to the fetch by its caller (FetchLimits::budget): every
// request of such a fetch counts, whatever its host. A slot counts from the moment its request
// is sent. A request waits at most HUB_SLOT_PATIENCE for a slot, and never past its attempt's
// time limit. Prefetching (Priority::prefetch) leaves the last HUB_PREFETCH_SECOND_RESERVE slots
// of a second and HUB_PREFETCH_HOUR_RESERVE of an hour to what the user is looking at.
inline constexpr std::size_t HUB_REQUESTS_PER_SECOND = 5;
inline constexpr std::size_t HUB_REQUESTS_PER_HOUR = 240;
inline constexpr std::chrono::milliseconds HUB_SLOT_PATIENCE{1000};
inline constexpr std::size_t HUB_PREFETCH_SECOND_RESERVE = 2;
inline constexpr std::size_t HUB_PREFETCH_HOUR_RESERVE = 60;
// A 429 answer stops every request to the hub for as long as its ratelimit-reset or Retry-After
// says, within these bounds; an answer without a readable one stops them HUB_PAUSE_UNKNOWN.
inline constexpr std::chrono::seconds HUB_PAUSE_MIN{1};
inline constexpr std::chrono::seconds HUB_PAUSE_MAX{3600};
inline constexpr std::chrono::seconds HUB_PAUSE_UNKNOWN{60};
inline constexpr std::chrono::seconds HUB_EPISODE_QUIET{60};

class HubBudget final : public FetchBudget {
public:
    // A slot of both limits (the hour's and the second's ticket), given back when dropped unsent.
    using Slot = BudgetSlot;

    explicit HubBudget(RequestBudget::Clock clock = std::chrono::steady_clock::now);

    // A slot, waiting at most `patience`. Error: "Datenhub-Anfragegrenze: {why} (noch {} s)" with
    // retry_after_secs set. The first refusal of an episode logs "Datenhub: Anfragegrenze
    // erreicht, Anfragen ruhen ({why}, noch {} s)"; the episode lasts until HUB_EPISODE_QUIET
    // passes without a refusal.
    Result<Slot> take(Priority priority, std::chrono::milliseconds patience);

    // The hub answered 429: no request until `pause` from now (at least HUB_PAUSE_MIN, at most
    // HUB_PAUSE_MAX); a longer pause already set stays.
    void pause(std::chrono::seconds pause);

    // take(priority, the lesser of `left` and HUB_SLOT_PATIENCE), for every request.
    Result<std::optional<BudgetSlot>> slot_for(const std::string& url, Priority priority,
                                               std::chrono::milliseconds left) override;
    // Pauses as long as the answer asks (pause_asked) and tells that pause: the fetch ends.
    std::optional<std::chrono::seconds> too_many_requests(const Headers& headers, std::int64_t now_unix) override;

private:
    Error refusal(const std::string& why, std::chrono::seconds left);

    const RequestBudget::Clock m_clock;
    RequestBudget m_second;
    RequestBudget m_hour;
    std::mutex m_mutex;
    RequestBudget::TimePoint m_paused_until{};  // guarded by m_mutex
    std::optional<RequestBudget::TimePoint> m_last_refusal;  // guarded by m_mutex
};

// The process-wide budget of GeoSphere's dataset API.
HubBudget& hub_budget();

// How long a 429 answer asks to wait: `ratelimit-reset` (seconds), else `Retry-After` (seconds
// or an HTTP date, against `now_unix`), bounded to HUB_PAUSE_MIN..HUB_PAUSE_MAX; HUB_PAUSE_UNKNOWN
// when neither is there or readable (negative, not a number).
std::chrono::seconds pause_asked(const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::int64_t now_unix);
