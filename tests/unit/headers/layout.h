/* The public structs' layout as a table: each C++ and C compiler lays the same list out,
 * layout_test.cpp holds the C table (layout_c.c) against its own. A C host and the library
 * (C++) must agree on every field's place and size. */
#ifndef PYRAVERT_TESTS_HEADERS_LAYOUT_H
#define PYRAVERT_TESTS_HEADERS_LAYOUT_H

#include <pyravert/pyravert.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "Type.field", its offset and size; a whole type: its name, offset 0 and its size. */
struct LayoutEntry {
  const char* name;
  size_t offset;
  size_t size;
};

#define LAYOUT_WHOLE(type) {#type, 0, sizeof(type)},
#define LAYOUT_FIELD(type, field) \
  {#type "." #field, offsetof(type, field), sizeof(((type*)0)->field)},

/* Every field of the public structs; a field added to a struct belongs here too. */
#define LAYOUT_ENTRIES                               \
  LAYOUT_WHOLE(PyravertOptions)                      \
  LAYOUT_FIELD(PyravertOptions, size)                \
  LAYOUT_FIELD(PyravertOptions, sourceFolder)        \
  LAYOUT_FIELD(PyravertOptions, destinationFolder)   \
  LAYOUT_FIELD(PyravertOptions, mode)                \
  LAYOUT_FIELD(PyravertOptions, fluorescence)        \
  LAYOUT_FIELD(PyravertOptions, verifyTiles)         \
  LAYOUT_FIELD(PyravertOptions, onSlide)             \
  LAYOUT_FIELD(PyravertOptions, context)             \
  LAYOUT_FIELD(PyravertOptions, dicomAttributesJson) \
  LAYOUT_FIELD(PyravertOptions, omitLabel)           \
  LAYOUT_FIELD(PyravertOptions, logName)             \
  LAYOUT_FIELD(PyravertOptions, slideNames)          \
  LAYOUT_FIELD(PyravertOptions, slideNameCount)      \
  LAYOUT_FIELD(PyravertOptions, skipExisting)        \
  LAYOUT_FIELD(PyravertOptions, threads)             \
  LAYOUT_WHOLE(PyravertSlideResult)                  \
  LAYOUT_FIELD(PyravertSlideResult, size)            \
  LAYOUT_FIELD(PyravertSlideResult, index)           \
  LAYOUT_FIELD(PyravertSlideResult, count)           \
  LAYOUT_FIELD(PyravertSlideResult, mode)            \
  LAYOUT_FIELD(PyravertSlideResult, source)          \
  LAYOUT_FIELD(PyravertSlideResult, status)          \
  LAYOUT_FIELD(PyravertSlideResult, code)            \
  LAYOUT_FIELD(PyravertSlideResult, reason)          \
  LAYOUT_FIELD(PyravertSlideResult, outputs)         \
  LAYOUT_FIELD(PyravertSlideResult, outputCount)     \
  LAYOUT_FIELD(PyravertSlideResult, missingTiles)    \
  LAYOUT_FIELD(PyravertSlideResult, repairedTiles)   \
  LAYOUT_FIELD(PyravertSlideResult, bytesWritten)    \
  LAYOUT_FIELD(PyravertSlideResult, milliseconds)    \
  LAYOUT_WHOLE(enum PyravertSlideStatus)             \
  LAYOUT_WHOLE(PyravertSlideCallback)                \
  LAYOUT_WHOLE(enum PyravertMessageTarget)           \
  LAYOUT_WHOLE(PyravertMessageCallback)

/* The table layout_c.c's C compiler made; *count entries. */
const struct LayoutEntry* layoutInC(size_t* count);

#ifdef __cplusplus
}
#endif

#endif
