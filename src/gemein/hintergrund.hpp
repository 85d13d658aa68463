// Work that a request starts but need not wait for: one run at a time on a thread of its own.
//
// A caller starts a run (or finds the one under way) and waits for its outcome as long as it can
// afford to; when it stops waiting, the run goes on and ends by itself. The state (the outcome of
// the run under way and its tag) is behind its own mutex, held only to look at, start or end a
// run, never while the work runs. A run's thread touches the BackgroundRun last when it ends the
// run, before it gives the outcome; the destructor waits for the run under way, so no run
// outlives it. The threads are detached: one that is killed with the process holds no lock.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"

template <typename T>
class BackgroundRun {
public:
    // `name` begins the log lines of failed runs ("{name}: abgebrochen ({})").
    explicit BackgroundRun(std::string name) : m_name(std::move(name)) {}
    ~BackgroundRun() { wait_idle(); }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    // The run a caller finds: its outcome, its tag and whether this call started it.
    struct Turn {
        std::shared_future<T> outcome;
        std::string tag;
        bool started = false;
    };

    // The run under way, or a run of `work` under `tag` started now. An exception from the work
    // is logged and makes the outcome T{}. Nothing when no thread can be started (logged as
    // "{name}: kein Faden frei ({})"): then nothing runs.
    std::optional<Turn> join_or_start(std::string tag, std::function<T()> work) {
        std::unique_lock lock(m_mutex);
        if (m_outcome) return Turn{*m_outcome, m_tag, false};
        auto promise = std::make_shared<std::promise<T>>();
        std::shared_future<T> outcome = promise->get_future().share();
        try {
            // The run's last step takes the lock, so it cannot end before it is entered below.
            std::thread([this, promise, work = std::move(work)] { run(*promise, work); }).detach();
        } catch (const std::system_error& e) {
            lock.unlock();
            log_quietly(fill("{}: kein Faden frei ({})", m_name, e.what()));
            return std::nullopt;
        }
        m_outcome = outcome;
        m_tag = tag;
        return Turn{std::move(outcome), std::move(tag), true};
    }

    // The outcome of the run under way, if any.
    std::optional<std::shared_future<T>> under_way() const {
        std::lock_guard lock(m_mutex);
        return m_outcome;
    }

    // Waits until the run under way (if any) has given its outcome.
    void wait_idle() const {
        if (auto running = under_way()) running->wait();
    }

private:
    void log_quietly(const std::string& text) noexcept {
        try {
            log_line(text);
        } catch (...) {
        }
    }

    void run(std::promise<T>& promise, const std::function<T()>& work) {
        // The thread has nobody to hand an exception to; it would end the whole process.
        T value{};
        try {
            value = work();
        } catch (const std::exception& e) {
            log_quietly(fill("{}: abgebrochen ({})", m_name, e.what()));
        } catch (...) {
            log_quietly(fill("{}: abgebrochen", m_name));
        }
        {
            std::lock_guard lock(m_mutex);
            m_outcome.reset();
            m_tag.clear();
        }
        // From here on the thread touches only what it owns.
        promise.set_value(std::move(value));
    }

    const std::string m_name;
    mutable std::mutex m_mutex;
    std::optional<std::shared_future<T>> m_outcome;  // of the run under way
    std::string m_tag;                               // of the run under way
};
