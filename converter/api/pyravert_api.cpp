// The exported entry points: thin, noexcept, and nothing but the documented results.
#include "converter/api/batch.h"
#include "converter/api/pyravert.h"

int32_t nPyravert = 0;

CPyravert::CPyravert() = default;
CPyravert& CPyravert::operator=(const CPyravert&) { return *this; }
CPyravert& CPyravert::operator=(CPyravert&&) { return *this; }

extern "C" PYRAVERT_EXPORT int32_t Pyravert(const char* sourceFolder, const char* destinationFolder,
                                            int32_t mode, int32_t fluorescence) noexcept {
  pyravert::BatchRequest request;
  request.source = sourceFolder;
  request.destination = destinationFolder;
  request.mode = mode;
  request.fluorescence = fluorescence;
  pyravert::runBatch(request, &nPyravert);  // each slide's outcome is in the log
  return 0;
}

extern "C" PYRAVERT_EXPORT int32_t PyravertConvert(const PyravertOptions* options) noexcept {
  try {
    pyravert::BatchRequest request;
    if (!pyravert::readOptions(options, &request)) return PYRAVERT_BATCH_BAD_OPTIONS;
    request.checkFirst = true;
    return pyravert::runBatch(request, &nPyravert);
  } catch (...) {
    // Copying the options' names can run out of memory; nothing was converted then.
    return PYRAVERT_BATCH_BAD_OPTIONS;
  }
}

extern "C" PYRAVERT_EXPORT int32_t GetProgress(int32_t* fileIndex, int32_t* fileCount,
                                               int32_t* percent) noexcept {
  return pyravert::queryProgress(fileIndex, fileCount, percent);
}

extern "C" PYRAVERT_EXPORT int32_t PyravertCancel(void) noexcept {
  return pyravert::cancelBatch() ? 1 : 0;
}
