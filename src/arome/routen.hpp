// The forecast routes /fcst/{t}.png and /bounds.json, and the prefetch of the next block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "gemein/antwort.hpp"
#include "gemein/ergebnis.hpp"

// A request for an hour at least this far into its block prepares the next block in the background.
inline constexpr std::int64_t PREFETCH_LEAD_SECS = 7200;
// ... unless the next block starts later than now plus this.
inline constexpr std::int64_t PREFETCH_HORIZON_SECS = 172800;

// 200 "image/png" with the image of hour t (running the pass first when it is not fresh), or
// 404 "not ready". Schedules the prefetch of the next block.
Response serve_forecast_image(std::int64_t t);

// How long /bounds.json waits for the pass it starts.
inline constexpr std::chrono::milliseconds BOUNDS_WAIT{900};

// 200 "application/json" with the grid bounds; without a grid and with a numeric "t" in the
// query, the pass for the block of t runs first, on a thread of its own (one at a time; a
// failure is logged as "bounds: {}"), waited for at most BOUNDS_WAIT: a pass that takes longer
// goes on in the background, and the answer is the bounds as they are ({} while no grid exists).
Response serve_bounds(std::string_view query);
// The same with the pass and the wait given (tests).
Response serve_bounds(std::string_view query, std::chrono::milliseconds wait,
                      const std::function<Status(std::int64_t block_start)>& pass);
// Waits until no pass of serve_bounds is under way (tests).
void wait_for_bounds_pass();

// Starts a detached worker for the block after t's when t is in its block's third hour or later
// and that block is within the horizon; at most one worker per block at a time.
void schedule_prefetch(std::int64_t t);

// The worker: runs the pass for the block, logs a failure, and releases the block.
void prefetch_block(std::int64_t block_start);

// The worker with the pass given. An exception from the pass is logged like a failed pass
// ("Vorausholen {}: {}") and ends the worker; it never leaves the function.
void prefetch_block_with(std::int64_t block_start, const std::function<Status(std::int64_t)>& pass);

// The decision of schedule_prefetch with the clock and the thread start given. `start_worker`
// throws std::system_error when no thread can be started; the block is then released again.
// Returns whether a worker was started.
bool schedule_prefetch_at(std::int64_t t, std::int64_t now, const std::function<void(std::int64_t)>& start_worker);

// Whether a worker for the block is scheduled or running (PrefetchSet).
bool prefetch_pending(std::int64_t block_start);

// Removes the block from PrefetchSet (the last step of a worker).
void release_prefetch(std::int64_t block_start);
