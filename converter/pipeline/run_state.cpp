#include "converter/pipeline/batch_log.h"
#include "converter/pipeline/progress_state.h"

namespace pyravert {

ProgressState progressState;
std::ofstream batchLog;

}  // namespace pyravert
