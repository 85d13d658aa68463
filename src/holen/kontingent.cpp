#include "holen/kontingent.hpp"

#include <algorithm>

#include "holen/upstream.hpp"
#include "text.hpp"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::optional<milliseconds> RequestBudget::take(milliseconds patience) {
    const auto start = steady_clock::now();
    const auto deadline = start + patience;
    std::unique_lock lock(m_mutex);
    while (true) {
        const auto now = steady_clock::now();
        while (!m_sent.empty() && m_sent.front() + m_window <= now) m_sent.pop_front();
        if (m_sent.size() < m_limit) {
            m_sent.push_back(now);
            return std::chrono::duration_cast<milliseconds>(now - start);
        }
        const auto free_at = m_sent.front() + m_window;
        if (free_at > deadline) return std::nullopt;
        m_never_notified.wait_until(lock, free_at);
    }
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
    std::lock_guard lock(m_mutex);
    m_limit = limit;
    m_window = window;
    m_sent.clear();
}

RequestBudget& rainviewer_budget() {
    static RequestBudget* const budget = new RequestBudget(RAINVIEWER_REQUESTS_PER_WINDOW, RAINVIEWER_WINDOW);
    return *budget;
}

namespace {

bool is_under(const std::string& url, const std::string& base) {
    return !base.empty() && url.starts_with(base) &&
           (url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?');
}

}  // namespace

bool is_rainviewer_url(const std::string& url) {
    return is_under(url, rainviewer_api_base()) || is_under(url, rainviewer_tile_base());
}

Result<FetchLimits> admit_request(const std::string& url, const FetchLimits& limits) {
    if (!is_rainviewer_url(url)) return limits;
    RequestBudget& budget = rainviewer_budget();
    auto waited = budget.take(limits.total);
    if (!waited || *waited >= limits.total) {
        return fail(fill("RainViewer-Anfragegrenze: keine der {} Anfragen je {} ms binnen {} ms frei", budget.limit(),
                         budget.window().count(), limits.total.count()));
    }
    FetchLimits left = limits;
    left.total -= *waited;
    left.connect = std::min(left.connect, left.total);
    return left;
}
