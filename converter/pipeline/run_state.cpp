/*
 * Defines the process's one set of progress counters and its batch state, initially idle.
 */
#include "converter/pipeline/batch_control.h"
#include "converter/pipeline/progress_state.h"

namespace pyravert {

ProgressState progressState;
std::atomic<int> batchState{kBatchIdle};

}  // namespace pyravert
