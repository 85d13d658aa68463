/*
 * Limits how many requests go out by keeping sliding windows of send times. A request takes a
 * ticket before it goes out, and the ticket counts as unsent until sent() turns it into a time
 * stamp or its destructor hands it back. SiteBudget puts one such window over the addresses it is
 * configured with, while HubBudget demands a ticket from an hour window and a second window and
 * adds a pause that 429 answers set. Refusals carry the seconds until a retry makes sense. Each
 * budget guards its state with its own mutex, and threads waiting for a slot wake when a ticket
 * changes state or the limits are reset.
 */
#include "holen/kontingent.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "holen/frische.hpp"
#include "holen/upstream.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The source loses its budget pointer, so exactly one of the two objects settles the slot.
RequestBudget::Ticket::Ticket(Ticket&& other) noexcept
    : m_budget(other.m_budget), m_generation(other.m_generation), m_waited(other.m_waited) {
    other.m_budget = nullptr;
}

RequestBudget::Ticket::~Ticket() {
    if (m_budget) m_budget->give_back(m_generation, false);
}

void RequestBudget::Ticket::sent() {
    if (!m_budget) return;
    // The pointer is cleared first, so neither a second sent() nor the destructor can settle the
    // same slot again.
    std::exchange(m_budget, nullptr)->give_back(m_generation, true);
}

// Wakes all waiters rather than one, because they may wait with different keep_free values and the
// one woken might not be able to use the slot.
void RequestBudget::give_back(std::uint64_t generation, bool was_sent) {
    {
        std::lock_guard lock(m_mutex);
        // A ticket from before a reset() is no longer in m_unsent, which was set to 0;
        // decrementing it here would wrap the unsigned count.
        if (generation != m_generation) return;
        --m_unsent;
        // Taken under the mutex, so the times stay in order.
        if (was_sent) m_sent.push_back(m_clock());
    }
    // A slot came back, or now frees at a known time.
    m_changed.notify_all();
}

std::optional<RequestBudget::TimePoint> RequestBudget::free_at(TimePoint now, std::size_t keep_free) {
    while (!m_sent.empty() && m_sent.front() + m_window <= now) m_sent.pop_front();
    const std::size_t held = m_unsent + m_sent.size();
    const std::size_t usable = m_limit > keep_free ? m_limit - keep_free : 0;
    // Example: limit 7 and keep_free 5 leave 2 usable. With 7 sent requests held, 6 must leave
    // before one more fits, so the answer is the sixth-oldest send time plus the window.
    if (held < usable) return now;
    // The slots that must leave the window first: the oldest held - usable + 1 sent ones.
    const std::size_t leaving = held - usable + 1;
    // Sent requests alone cannot make enough room, and an unsent ticket has no known end.
    if (usable == 0 || leaving > m_sent.size()) return std::nullopt;
    return m_sent[leaving - 1] + m_window;
}

// Each round recomputes the state under the mutex, since another thread may have taken the slot
// that caused the wake-up. A free slot is checked before the deadline, so zero patience still gets
// one that is free now but never waits.
std::optional<RequestBudget::Ticket> RequestBudget::take(milliseconds patience, std::size_t keep_free) {
    const auto start = m_clock();
    const auto deadline = start + patience;
    std::unique_lock lock(m_mutex);
    while (true) {
        const auto now = m_clock();
        const auto free = free_at(now, keep_free);
        if (free && *free <= now) {
            ++m_unsent;
            return Ticket(this, m_generation, std::chrono::duration_cast<milliseconds>(now - start));
        }
        // Unsent tickets may come back at any moment; sent slots free at known times.
        if (now >= deadline || (free && *free > deadline && m_unsent == 0)) return std::nullopt;
        if (!free && m_unsent == 0) return std::nullopt;  // the limit is smaller than keep_free
        // Sleeps to the known free time or the deadline, whichever is earlier; a returned ticket
        // or a reset ends the sleep sooner. The mutex is released meanwhile, so others can settle
        // their tickets.
        m_changed.wait_until(lock, free ? std::min(*free, deadline) : deadline);
    }
}

std::chrono::seconds RequestBudget::until_free(std::size_t keep_free) {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock();
    // Unsent tickets go out at once at the earliest, and then hold their slot a whole window.
    const auto wait = free_at(now, keep_free).value_or(now + m_window) - now;
    // Rounding up keeps a caller from returning too early: 58.2 s becomes 59 s, and a slot free
    // now gives 0, raised to 1 s.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(secs, std::chrono::seconds{1});
}

std::size_t RequestBudget::limit() {
    std::lock_guard lock(m_mutex);
    return m_limit;
}

milliseconds RequestBudget::window() {
    std::lock_guard lock(m_mutex);
    return m_window;
}

void RequestBudget::reset(std::size_t limit, milliseconds window) {
    {
        std::lock_guard lock(m_mutex);
        m_limit = limit;
        m_window = window;
        m_sent.clear();
        m_unsent = 0;
        // Tickets still out carry the old number, so give_back() ignores them.
        ++m_generation;
    }
    m_changed.notify_all();
}

namespace {

bool is_under(const std::string& url, const std::string& base) {
    return !base.empty() && url.starts_with(base) &&
           (url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?');
}

}  // namespace

// m_requests reads the member, not the moved-from parameter; this relies on m_settings being
// declared first.
SiteBudget::SiteBudget(Settings settings)
    : m_settings(std::move(settings)), m_requests(m_settings.limit, m_settings.window) {}

std::optional<SiteBudget::Site> SiteBudget::site_of(const std::string& url) const {
    for (Site& site : m_settings.sites()) {
        if (is_under(url, site.base)) return std::move(site);
    }
    return std::nullopt;
}

Result<std::optional<BudgetSlot>> SiteBudget::slot_for(const std::string& url, Priority, milliseconds left) {
    const std::optional<Site> site = site_of(url);
    // Success holding an empty optional means "send without a slot", as opposed to the error
    // below.
    if (!site) return std::optional<BudgetSlot>{};
    const milliseconds patience = std::min(std::max(left, milliseconds{0}), m_settings.patience);
    if (auto ticket = m_requests.take(patience, site->keep_free)) {
        return std::optional<BudgetSlot>(BudgetSlot{.ticket = std::move(*ticket), .other_ticket = std::nullopt});
    }
    const std::size_t limit = m_requests.limit();
    // The message names the share open to this site: 99 requests with 5 kept free give 94.
    const std::size_t limit_here = limit > site->keep_free ? limit - site->keep_free : 0;
    Error refused{fill("{}-Anfragegrenze: keine der {} Anfragen je {} ms binnen {} ms frei", m_settings.name,
                       limit_here, m_requests.window().count(), patience.count())};
    refused.retry_after_secs = static_cast<long>(m_requests.until_free(site->keep_free).count());
    return std::unexpected(std::move(refused));
}

// The object is never destroyed, so tickets still out at program exit keep a valid budget pointer.
SiteBudget& rainviewer_budget() {
    // Everything but the frame list leaves the reserve to it.
    static SiteBudget* const budget = new SiteBudget(SiteBudget::Settings{
        .name = "RainViewer",
        .sites =
            [] {
                return std::vector<SiteBudget::Site>{{rainviewer_api_base(), 0},
                                                     {rainviewer_tile_base(), RAINVIEWER_FRAME_LIST_RESERVE}};
            },
        .patience = RAINVIEWER_SLOT_PATIENCE,
        .limit = RAINVIEWER_REQUESTS_PER_WINDOW,
        .window = RAINVIEWER_WINDOW});
    return *budget;
}

HubBudget::HubBudget(RequestBudget::Clock clock)
    : m_clock(std::move(clock)),
      m_second(HUB_REQUESTS_PER_SECOND, milliseconds{1000}, m_clock),
      m_hour(HUB_REQUESTS_PER_HOUR, milliseconds{3600 * 1000}, m_clock) {}

// Locks m_mutex itself, so callers must not hold it. Every refusal moves m_last_refusal, logged or
// not: refusals at 0, 50 and 100 s write one line, and one at 160 s writes the next.
Error HubBudget::refusal(const std::string& why, std::chrono::seconds left) {
    const long secs = std::max<long>(1, static_cast<long>(left.count()));
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        const auto now = m_clock();
        first = !m_last_refusal || now - *m_last_refusal >= HUB_EPISODE_QUIET;
        m_last_refusal = now;
    }
    if (first) log_line(fill("Datenhub: Anfragegrenze erreicht, Anfragen ruhen ({}, noch {} s)", why, secs));
    Error refused{fill("Datenhub-Anfragegrenze: {} (noch {} s)", why, secs)};
    refused.retry_after_secs = secs;
    return refused;
}

// Any refusal after the hour ticket is taken destroys the local slot, which gives back the tickets
// gathered so far, so a refused request uses up nothing.
Result<HubBudget::Slot> HubBudget::take(Priority priority, milliseconds patience) {
    const bool prefetch = priority == Priority::prefetch;
    // The lock ends with the lambda, before refusal() locks the same mutex.
    auto paused_for = [this]() -> std::optional<std::chrono::seconds> {
        std::lock_guard lock(m_mutex);
        const auto now = m_clock();
        if (now >= m_paused_until) return std::nullopt;
        return std::chrono::ceil<std::chrono::seconds>(m_paused_until - now);
    };
    if (auto left = paused_for()) return std::unexpected(refusal("der Datenhub bat um Pause", *left));
    Slot slot;
    // The hour first, without waiting: a slot of it frees only when an hour-old request leaves.
    const std::size_t hour_reserve = prefetch ? HUB_PREFETCH_HOUR_RESERVE : 0;
    if (auto hour = m_hour.take(milliseconds{0}, hour_reserve)) {
        slot.ticket.emplace(std::move(*hour));
    } else {
        return std::unexpected(
            refusal(fill("{} Anfragen je Stunde verbraucht", HUB_REQUESTS_PER_HOUR), m_hour.until_free(hour_reserve)));
    }
    const std::size_t second_reserve = prefetch ? HUB_PREFETCH_SECOND_RESERVE : 0;
    if (auto second = m_second.take(patience, second_reserve)) {
        slot.other_ticket.emplace(std::move(*second));
    } else {
        return std::unexpected(refusal(fill("{} Anfragen je Sekunde verbraucht", HUB_REQUESTS_PER_SECOND),
                                       m_second.until_free(second_reserve)));
    }
    // A 429 may have come while this request waited.
    if (auto left = paused_for()) return std::unexpected(refusal("der Datenhub bat um Pause", *left));
    return slot;
}

void HubBudget::pause(std::chrono::seconds pause) {
    // Clamping first also keeps a huge value from overflowing the time point in the addition
    // below.
    pause = std::clamp(pause, HUB_PAUSE_MIN, HUB_PAUSE_MAX);
    std::lock_guard lock(m_mutex);
    m_paused_until = std::max(m_paused_until, m_clock() + pause);
}

// Never yields an empty optional, since every URL counts here.
Result<std::optional<BudgetSlot>> HubBudget::slot_for(const std::string&, Priority priority, milliseconds left) {
    auto slot = take(priority, std::min(left, HUB_SLOT_PATIENCE));
    if (!slot) return std::unexpected(std::move(slot.error()));
    return std::optional<BudgetSlot>(std::move(*slot));
}

std::optional<std::chrono::seconds> HubBudget::too_many_requests(const Headers& headers, std::int64_t now_unix) {
    const std::chrono::seconds asked = pause_asked(headers, now_unix);
    pause(asked);
    return asked;
}

HubBudget& hub_budget() {
    static HubBudget* const budget = new HubBudget;
    return *budget;
}

namespace {

// Whole seconds written as decimal digits only; nothing for anything else (a sign included) or
// a number beyond what is ever waited.
std::optional<std::int64_t> plain_seconds(const std::string& text) {
    // Twelve digits fit easily in 64 bits, so the loop cannot overflow. Empty text must be
    // rejected here, or it would read as 0.
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        // std::isdigit is undefined for negative char values, hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::chrono::seconds pause_asked(const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::int64_t now_unix) {
    // Compares names exactly, so the keys must arrive in lower case; the first match wins.
    auto header = [&](const char* name) -> const std::string* {
        for (const auto& [key, value] : headers) {
            if (key == name) return &value;
        }
        return nullptr;
    };
    std::optional<std::int64_t> secs;
    if (const std::string* reset = header("ratelimit-reset")) secs = plain_seconds(*reset);
    // An unreadable ratelimit-reset falls through to retry-after; a readable one wins even if
    // retry-after asks for longer.
    if (!secs) {
        if (const std::string* retry = header("retry-after")) {
            secs = plain_seconds(*retry);
            if (!secs && retry->size() < 64) {
                // An HTTP date: the wait is its distance from now.
                // Not libcurl's curl_getdate: the phone's static libcurl has a 32-bit time_t.
                const std::optional<std::int64_t> at = read_http_date(*retry);
                // A date in the past leaves secs empty and so gives HUB_PAUSE_UNKNOWN, while a
                // date equal to now gives 0, raised to HUB_PAUSE_MIN. With now at 03:20:00, a date
                // of 03:25:00 gives 300 s.
                if (at && *at >= now_unix) secs = *at - now_unix;
            }
        }
    }
    if (!secs) return HUB_PAUSE_UNKNOWN;
    return std::clamp(std::chrono::seconds{*secs}, HUB_PAUSE_MIN, HUB_PAUSE_MAX);
}
