/* The public structs as a C compiler lays them out (layout.h). */
#include "layout.h"

static const struct LayoutEntry entries[] = {LAYOUT_ENTRIES};

const struct LayoutEntry* layoutInC(size_t* count) {
  *count = sizeof entries / sizeof entries[0];
  return entries;
}
