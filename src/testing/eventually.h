// Polling for something another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>

namespace fh::testing {

// Polls `cond` every `step` until it holds (true) or `limit` passes (false, after one last look).
// For outside events only (a child process writing a file, a worker finishing): the limit turns a
// hang into a failure and is no measure of speed. A zero step yields between looks.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace fh::testing
