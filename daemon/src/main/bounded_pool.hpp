// A fixed number of worker threads that share a list of jobs between them,
// so that a long list never means as many threads (or child processes) at
// once.
#pragma once

#include <cstddef>
#include <functional>

namespace tindrell::daemon {

// Runs job(0) to job(count - 1), each once, on at most `workers` threads at
// a time, and returns when all have ended. A job that throws ends only
// itself. Workers that cannot be started leave their share to the others;
// when none can be started, no job runs.
void run_bounded(std::size_t count, std::size_t workers, const std::function<void(std::size_t)> &job);

} // namespace tindrell::daemon
