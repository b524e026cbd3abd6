/*
 * Moves the thread's arguments into run_worker and returns when it does.
 */
#include "engine/worker.hpp"

#include "engine/pipeline.hpp"

namespace engine {

void worker(WorkerArgs args) { run_worker(std::move(args)); }

} // namespace engine
