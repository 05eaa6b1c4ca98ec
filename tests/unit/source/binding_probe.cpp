// Reports whether the SDK binding found the slide SDK from where this program lies: exit 0 and
// "loaded", or exit 1 and where the binding looked. For the binding's tests, which place copies
// of this program and of the SDK in folders of their own.
#include <cstdio>

#include "converter/source/scopiora_binding.h"

int main() {
  if (pyravert::scopiora().InitImageFileFunc != nullptr) {
    std::printf("loaded\n");
    return 0;
  }
  std::printf("not loaded: %s\n", pyravert::scopioraLoadError());
  return 1;
}
