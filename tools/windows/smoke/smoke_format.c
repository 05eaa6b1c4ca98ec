/* C's sprintf with the C99 length modifiers that Windows' msvcrt.dll printf family does not
 * know: the call must go to mingw's own sprintf (__USE_MINGW_ANSI_STDIO), which only the
 * object's symbols tell, since wine's msvcrt.dll knows them too (check_binaries.py reads them). */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include "smoke_lib.h"

int SmokeFormat(char* buffer, size_t size) {
  /* The longest text is 41 bytes: sprintf needs no bound past it. */
  if (buffer == NULL || size < 64) return -1;
  return sprintf(buffer, "%zu %lld", (size_t)SIZE_MAX, (long long)LLONG_MIN);
}
