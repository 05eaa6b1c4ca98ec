// A C++17 host of an installed Pyravert through find_package(Pyravert):
//   cxx_host SOURCE DEST   converts SOURCE into DEST in mode 1 through PyravertConvert and
// exits 0 only when the batch says OK and every slide it reports converted with one output.
// It links the writer too, as a host that writes DICOM files itself does: no call of this
// thread into it has failed, so DcmLastError answers 0.
#include <pyravert/pyravert.h>
#include <pyravert/quillmere.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Seen {
  std::vector<std::string> outputs;
  int slides = 0;
  int converted = 0;
};

void onSlide(void* context, const PyravertSlideResult* result) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->slides;
  if (result->status == PYRAVERT_SLIDE_CONVERTED && result->outputCount == 1) {
    ++seen->converted;
    seen->outputs.emplace_back(result->outputs[0]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cxx_host SOURCE DEST\n");
    return 2;
  }
  Seen seen;
  PyravertOptions options{};
  options.size = sizeof options;
  options.sourceFolder = argv[1];
  options.destinationFolder = argv[2];
  options.mode = 1;
  options.onSlide = onSlide;
  options.context = &seen;
  const int32_t result = PyravertConvert(&options);
  for (const std::string& output : seen.outputs) std::printf("output %s\n", output.c_str());
  std::printf("batch %d: %d slide(s), %d converted\n", static_cast<int>(result), seen.slides,
              seen.converted);
  const int lastError = DcmLastError();
  if (lastError != 0) std::printf("DcmLastError %d\n", lastError);
  return result == PYRAVERT_BATCH_OK && seen.slides > 0 && seen.converted == seen.slides &&
                 lastError == 0
             ? 0
             : 1;
}
