/*
 * Defines the single progress object that the header declares extern.
 */
#include "converter/pipeline/progress_state.h"

namespace pyravert {

ProgressState progressState;

}  // namespace pyravert
