// The batch's text log ("MVXTIFF.txt" in the destination folder). Opened and closed by the
// batch entry, written by it and by the TIFF job, all on the host's calling thread. Every
// line ends with a newline and a flush (std::endl); text without a line end stays buffered
// until the next line end.
#pragma once

#include <fstream>

namespace pyravert {

extern std::ofstream batchLog;

}  // namespace pyravert
