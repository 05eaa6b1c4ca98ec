// The exported entry points: thin, noexcept, and nothing but the documented results.
#include "converter/api/batch.h"
#include "converter/api/pyravert.h"

int32_t nPyravert = 0;

CPyravert::CPyravert() = default;
CPyravert& CPyravert::operator=(const CPyravert&) { return *this; }
CPyravert& CPyravert::operator=(CPyravert&&) { return *this; }

extern "C" PYRAVERT_EXPORT int32_t Pyravert(const char* sourceFolder, const char* destinationFolder,
                                            int32_t mode, int32_t fluorescence) noexcept {
  pyravert::runBatch(sourceFolder, destinationFolder, mode, fluorescence, &nPyravert);
  return 0;
}

extern "C" PYRAVERT_EXPORT int32_t GetProgress(int32_t* fileIndex, int32_t* fileCount,
                                               int32_t* percent) noexcept {
  return pyravert::queryProgress(fileIndex, fileCount, percent);
}
