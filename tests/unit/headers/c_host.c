/* A C host of an installed Pyravert, built through pkg-config (check_hosts.sh):
 *   c_host SOURCE DEST   converts SOURCE into DEST in mode 1 through PyravertConvert, the
 * libraries' messages sent to a callback, and exits 0 only when the batch says OK, every slide
 * it reports converted with one output, and each output's completion line reached the
 * callback (check_hosts.sh makes sure none reached standard output). */
#include <pyravert/pyravert.h>
#include <stdio.h>
#include <string.h>

struct Seen {
  int slides;
  int converted;
  int completions; /* messages that an output is complete */
};

static void onMessage(void* context, const char* message) {
  struct Seen* seen = (struct Seen*)context;
  printf("message: %s\n", message);
  if (strcmp(message, "\xE5\xAD\x98\xE5\x9B\xBE\xE5\xAE\x8C") == 0) ++seen->completions;
}

static void onSlide(void* context, const PyravertSlideResult* result) {
  struct Seen* seen = (struct Seen*)context;
  ++seen->slides;
  printf("slide %d of %d: status %d code %d outputs %d %s\n", (int)result->index + 1,
         (int)result->count, (int)result->status, (int)result->code, (int)result->outputCount,
         result->outputCount > 0 ? result->outputs[0] : "-");
  if (result->status == PYRAVERT_SLIDE_CONVERTED && result->outputCount == 1) ++seen->converted;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_host SOURCE DEST\n");
    return 2;
  }
  struct Seen seen = {0, 0, 0};
  PyravertOptions options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.sourceFolder = argv[1];
  options.destinationFolder = argv[2];
  options.mode = 1;
  options.onSlide = onSlide;
  options.context = &seen;
  options.messages = PYRAVERT_MESSAGES_CALLBACK;
  options.onMessage = onMessage;
  options.messageContext = &seen;
  const int32_t result = PyravertConvert(&options);
  printf("batch %d: %d slide(s), %d converted, %d completion message(s)\n", (int)result,
         seen.slides, seen.converted, seen.completions);
  return result == PYRAVERT_BATCH_OK && seen.slides > 0 && seen.converted == seen.slides &&
                 seen.completions == seen.slides
             ? 0
             : 1;
}
