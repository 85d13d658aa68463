// RainViewer allows 100 requests per minute from one address, its API and its tile host
// together. Every request that reaches either base address, a redirect followed to one of them
// included, takes a slot from one process-wide budget of RAINVIEWER_REQUESTS_PER_WINDOW requests
// in any RAINVIEWER_WINDOW. A slot is held from the moment it is taken; its window starts when
// its request is sent (a slot whose request is never sent frees at once). A request waits at
// most RAINVIEWER_SLOT_PATIENCE for a slot and then fails at once, telling when one frees. Tile
// requests leave the last RAINVIEWER_FRAME_LIST_RESERVE slots of a window to the frame list.
// Other hosts pass without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "ergebnis.hpp"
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

    RequestBudget(std::size_t limit, std::chrono::milliseconds window) : m_limit(limit), m_window(window) {}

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
    using TimePoint = std::chrono::steady_clock::time_point;
    // Under the mutex: forgets requests whose window has passed; the time at which `keep_free`
    // more slots than the one wanted are free, or nothing while only unsent tickets stand in
    // the way (they free no earlier than a window after they are sent, or when dropped).
    std::optional<TimePoint> free_at(TimePoint now, std::size_t keep_free);
    void give_back(std::uint64_t generation, bool was_sent);

    std::mutex m_mutex;
    std::condition_variable m_changed;  // a ticket was sent or given back, or the budget reset
    std::size_t m_limit;
    std::chrono::milliseconds m_window;
    std::uint64_t m_generation = 0;
    std::size_t m_unsent = 0;                // tickets taken whose request has not gone out
    std::deque<TimePoint> m_sent;            // send times, oldest first
};

// The process-wide budget of the RainViewer API and tile host.
RequestBudget& rainviewer_budget();

// True for a URL under the RainViewer API's or tile host's base address.
bool is_rainviewer_url(const std::string& url);

// A RainViewer slot for one request to `url` (none needed for other hosts), waiting at most
// RAINVIEWER_SLOT_PATIENCE and never longer than `limit`. Error: "RainViewer-Anfragegrenze: keine
// der {} Anfragen je {} ms binnen {} ms frei", with retry_after_secs set.
Result<std::optional<RequestBudget::Ticket>> rainviewer_slot(const std::string& url, std::chrono::milliseconds limit);
