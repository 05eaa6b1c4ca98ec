/* A host linked against Pyravert.lib, the MSVC-form import library made from the .def file,
 * instead of loading the DLL at run time: Windows' loader resolves the imports at start, the
 * data export nPyravert through the public header's dllimport declaration (the header a C
 * host includes, as the README spells it).
 *   linked_host SOURCE DEST   converts SOURCE into DEST in mode 1 and checks what it saw. */
#include <pyravert/pyravert.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: linked_host SOURCE DEST\n");
    return 2;
  }
  if (Pyravert(argv[1], argv[2], 1, 0) != 0) {
    fprintf(stderr, "linked_host: Pyravert did not return 0\n");
    return 1;
  }
  int32_t index = -1, count = -1, percent = -1;
  if (nPyravert != 1 || GetProgress(&index, &count, &percent) != 1 || index != count ||
      percent != 100) {
    fprintf(stderr, "linked_host: nPyravert %d, progress %d of %d at %d%%\n", (int)nPyravert,
            (int)index, (int)count, (int)percent);
    return 1;
  }
  printf("linked through Pyravert.lib: %d slide(s) at 100 %%, nPyravert %d\n", (int)count,
         (int)nPyravert);
  return 0;
}
