/* A Windows host of Pyravert.dll written in C, as a host application is: it loads the DLL by
 * its full path, finds the entries by name, polls GetProgress from a thread of its own while a
 * batch runs and passes paths as narrow strings in the ANSI code page.
 *
 *   host.exe DLL suite SOURCE DESTBASE       the plain entry in modes 1, 3 with fluorescence
 *                                            and 5, then PyravertConvert once (mode 1 with
 *                                            fluorescence), into DESTBASE\m1, m3, m5, options
 *   host.exe DLL plain SOURCE DEST MODE FLUORESCENCE
 *   host.exe DLL convert SOURCE DEST MODE FLUORESCENCE [--hold EVENT] [--log NAME]
 *                                            [--slide NAME]...
 *   host.exe DLL fresh SOURCE DEST1 DEST2 FIRST SLIDE
 *                                            GetProgress at the start of a second batch
 *   host.exe - signal EVENT                  sets the named event EVENT (made if need be)
 *   host.exe - hold FILE EVENT               holds FILE open as a viewer does (sharing reads
 *                                            only) until EVENT is set
 *   host.exe - read FILE                     prints FILE, opened as another process reading
 *                                            the log would (sharing read, write and delete)
 *
 * Paths come from the C runtime's argv, which holds them in the ANSI code page; the DLL's path
 * is taken wide (CommandLineToArgvW) for LoadLibraryW. LoadLibraryW by full path finds the DLLs
 * Pyravert.dll imports (Quillmere.dll) in the application's folder, not the DLL's own, so this
 * program lives beside the DLLs, as the build puts it. Lines printed on standard output
 * (flushed at once, so a driver can act on them):
 *   progress SLIDE COUNT PERCENT     each change GetProgress shows (SLIDE = slides finished)
 *   slide INDEX COUNT MODE STATUS CODE OUTPUTS MISSING REPAIRED REASON   (PyravertConvert)
 *   source PATH                      the slide's path, as the library reports it
 *   output PATH                      each output of the slide before it
 *   held EVENT                       the first slide ended and the batch waits for EVENT
 *   result N                         what the entry returned
 *   progress-check ok|FAILED WHY     per slide monotone, the batch ending at its 100 %
 * Exit status: 0 when every call did what the command asks (suite: every batch converted with
 * progress as promised; convert: the batch returned 0), 1 when not, 2 for a usage error, and
 * 10 + n for a convert whose batch returned n > 0, 100 - n for one that returned n < 0.
 *
 * converter/api/pyravert.h is C++ today (<cstdint>, extern "C" {} unguarded, a class), so
 * this file declares the entries' function-pointer types and the options structs itself,
 * from that header's documented signatures and field order. */
#include <windows.h>
#include <shellapi.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- From converter/api/pyravert.h (declared here: that header is C++ only) ---- */
typedef struct HostSlideResult {
  uint32_t size;
  int32_t index;
  int32_t count;
  int32_t mode;
  const char* source;
  int32_t status;
  int32_t code;
  const char* reason;
  const char* const* outputs;
  int32_t outputCount;
  int64_t missingTiles;
  int64_t repairedTiles;
  int64_t bytesWritten;
  int64_t milliseconds;
} HostSlideResult;

typedef void (*HostSlideCallback)(void* context, const HostSlideResult* result);

typedef struct HostOptions {
  uint32_t size;
  const char* sourceFolder;
  const char* destinationFolder;
  int32_t mode;
  int32_t fluorescence;
  int32_t verifyTiles;
  HostSlideCallback onSlide;
  void* context;
  const char* dicomAttributesJson;
  int32_t omitLabel;
  const char* logName;
  const char* const* slideNames;
  int32_t slideNameCount;
  int32_t skipExisting;
  int32_t threads;
} HostOptions;

/* int32_t Pyravert(const char* sourceFolder, const char* destinationFolder, int32_t mode,
 *                  int32_t fluorescence) */
typedef int32_t (*PyravertFunction)(const char*, const char*, int32_t, int32_t);
/* int32_t GetProgress(int32_t* fileIndex, int32_t* fileCount, int32_t* percent) */
typedef int32_t (*GetProgressFunction)(int32_t*, int32_t*, int32_t*);
/* int32_t PyravertConvert(const PyravertOptions* options) */
typedef int32_t (*PyravertConvertFunction)(const HostOptions*);

/* ---- The entries, found by name ---- */
static PyravertFunction pyravertEntry;
static GetProgressFunction getProgress;
static PyravertConvertFunction pyravertConvert;

/* One function pointer type to another through memcpy: C has no cast between FARPROC and
 * these that -Wpedantic accepts silently. */
static int findEntry(HMODULE dll, const char* name, void* out, size_t size) {
  FARPROC found = GetProcAddress(dll, name);
  if (found == NULL) {
    printf("error: %s not found in the DLL (error %lu)\n", name, (unsigned long)GetLastError());
    return 0;
  }
  memcpy(out, &found, size);
  return 1;
}

static int loadEntries(const wchar_t* dllPath) {
  HMODULE dll = LoadLibraryW(dllPath);
  if (dll == NULL) {
    printf("error: LoadLibraryW failed (error %lu)\n", (unsigned long)GetLastError());
    return 0;
  }
  /* The DLL stays loaded until the process ends: the entries are used to the last line. */
  return findEntry(dll, "Pyravert", &pyravertEntry, sizeof pyravertEntry) &&
         findEntry(dll, "GetProgress", &getProgress, sizeof getProgress) &&
         findEntry(dll, "PyravertConvert", &pyravertConvert, sizeof pyravertConvert);
}

/* ---- The progress poller ---- */
typedef struct Sample {
  int32_t slide, count, percent;
} Sample;

typedef struct Poller {
  HANDLE stop;   /* set when the batch has returned */
  HANDLE thread;
  Sample samples[4096];
  int sampleCount; /* written by the poller only; read after it has ended */
} Poller;

static void recordSample(Poller* poller) {
  int32_t slide = 0, count = 0, percent = 0;
  if (!getProgress(&slide, &count, &percent)) return;
  if (poller->sampleCount > 0) {
    const Sample* last = &poller->samples[poller->sampleCount - 1];
    if (last->slide == slide && last->count == count && last->percent == percent) return;
  }
  printf("progress %d %d %d\n", (int)slide, (int)count, (int)percent);
  fflush(stdout);
  if (poller->sampleCount < (int)(sizeof poller->samples / sizeof poller->samples[0])) {
    poller->samples[poller->sampleCount].slide = slide;
    poller->samples[poller->sampleCount].count = count;
    poller->samples[poller->sampleCount].percent = percent;
    ++poller->sampleCount;
  }
}

static DWORD WINAPI pollProgress(LPVOID argument) {
  Poller* poller = (Poller*)argument;
  /* A look every 2 ms until the batch has returned: the wait on the event is the pause, so the
   * thread sleeps between looks and ends as soon as it is told to. */
  while (WaitForSingleObject(poller->stop, 2) == WAIT_TIMEOUT) recordSample(poller);
  recordSample(poller); /* the figures the batch ended with */
  return 0;
}

static int startPoller(Poller* poller) {
  poller->sampleCount = 0;
  poller->stop = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (poller->stop == NULL) return 0;
  poller->thread = CreateThread(NULL, 0, pollProgress, poller, 0, NULL);
  if (poller->thread == NULL) {
    CloseHandle(poller->stop);
    return 0;
  }
  return 1;
}

static void stopPoller(Poller* poller) {
  if (!SetEvent(poller->stop)) printf("error: SetEvent failed\n");
  if (WaitForSingleObject(poller->thread, INFINITE) != WAIT_OBJECT_0) printf("error: no join\n");
  CloseHandle(poller->thread);
  CloseHandle(poller->stop);
}

/* Per slide the percentage never goes down and the slide index never goes back (from the first
 * sample on: a batch never shows the previous batch's figures); the batch ends with every slide
 * finished at 100 %. `slides` is what the batch was to convert (0: unknown). */
static int checkProgress(const Poller* poller, int slides) {
  const char* why = NULL;
  int i;
  if (poller->sampleCount == 0) why = "GetProgress never answered";
  for (i = 1; why == NULL && i < poller->sampleCount; ++i) {
    const Sample* a = &poller->samples[i - 1];
    const Sample* b = &poller->samples[i];
    if (b->slide < a->slide) why = "the slide index went back";
    else if (b->slide == a->slide && b->percent < a->percent) why = "a slide's percentage fell";
    else if (b->count != a->count) why = "the slide count changed";
  }
  if (why == NULL) {
    const Sample* last = &poller->samples[poller->sampleCount - 1];
    if (last->percent != 100) why = "the batch did not end at 100 %";
    else if (last->slide != last->count) why = "the batch ended before its last slide";
    else if (slides > 0 && last->count != slides) why = "the slide count is not the folder's";
  }
  printf("progress-check %s%s%s (%d samples)\n", why ? "FAILED " : "ok", why ? ": " : "",
         why ? why : "", poller->sampleCount);
  fflush(stdout);
  return why == NULL;
}

/* ---- Commands ---- */
typedef struct ConvertState {
  const char* holdEvent; /* null: do not hold */
  int held;
} ConvertState;

static void onSlide(void* context, const HostSlideResult* r) {
  ConvertState* state = (ConvertState*)context;
  int i;
  printf("slide %d %d %d %d %d %d %lld %lld %s\n", (int)r->index, (int)r->count, (int)r->mode,
         (int)r->status, (int)r->code, (int)r->outputCount, (long long)r->missingTiles,
         (long long)r->repairedTiles, r->reason ? r->reason : "(null)");
  printf("source %s\n", r->source ? r->source : "(null)");
  for (i = 0; i < r->outputCount; ++i) printf("output %s\n", r->outputs[i]);
  fflush(stdout);
  if (state->holdEvent != NULL && !state->held) {
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, state->holdEvent);
    state->held = 1;
    if (go == NULL) {
      printf("error: CreateEventA(%s) failed (error %lu)\n", state->holdEvent,
             (unsigned long)GetLastError());
      return;
    }
    printf("held %s\n", state->holdEvent);
    fflush(stdout);
    /* Bounded: a driver that died must not leave this process waiting for ever. */
    if (WaitForSingleObject(go, 120000) != WAIT_OBJECT_0) printf("error: never released\n");
    CloseHandle(go);
  }
}

static int exitFor(int32_t result) {
  if (result == 0) return 0;
  return result > 0 ? 10 + result : 100 - result;
}

static int plainBatch(const char* source, const char* dest, int32_t mode, int32_t fluorescence,
                      int slides) {
  Poller* poller = (Poller*)calloc(1, sizeof *poller);
  int32_t result;
  int ok;
  if (poller == NULL || !startPoller(poller)) {
    printf("error: no progress thread\n");
    free(poller);
    return 0;
  }
  result = pyravertEntry(source, dest, mode, fluorescence);
  stopPoller(poller);
  printf("result %d\n", (int)result);
  ok = checkProgress(poller, slides) && result == 0;
  free(poller);
  return ok;
}

static int32_t optionsBatch(HostOptions* options, Poller* poller) {
  int32_t result;
  if (poller != NULL && !startPoller(poller)) {
    printf("error: no progress thread\n");
    return -100;
  }
  result = pyravertConvert(options);
  if (poller != NULL) stopPoller(poller);
  printf("result %d\n", (int)result);
  fflush(stdout);
  return result;
}

static int makeFolder(const char* base, const char* leaf, char* out, size_t size) {
  if ((size_t)snprintf(out, size, "%s\\%s", base, leaf) >= size) return 0;
  if (!CreateDirectoryA(out, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
    printf("error: cannot make %s (error %lu)\n", out, (unsigned long)GetLastError());
    return 0;
  }
  return 1;
}

/* Slides of `source` the batch is to convert: files ending in .mvx (and .mvxf) that the code
 * page can name. */
static int countSlides(const char* source, int fluorescence) {
  char pattern[MAX_PATH * 2];
  WIN32_FIND_DATAA found;
  HANDLE search;
  int count = 0;
  if ((size_t)snprintf(pattern, sizeof pattern, "%s\\*", source) >= sizeof pattern) return 0;
  search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    const char* dot = strrchr(found.cFileName, '.');
    if (dot == NULL || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    /* '?' is never part of a Windows name: the A call rendered a name the code page lacks,
     * which no host can pass on. */
    if (strchr(found.cFileName, '?') != NULL) continue;
    if (strcmp(dot, ".mvx") == 0 || (fluorescence && strcmp(dot, ".mvxf") == 0)) ++count;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return count;
}

static int suite(const char* source, const char* base) {
  static const struct {
    const char* folder;
    int32_t mode, fluorescence;
  } plain[] = {{"m1", 1, 0}, {"m3", 3, 1}, {"m5", 5, 0}};
  char dest[MAX_PATH * 2];
  size_t i;
  int ok = 1;
  ConvertState state = {NULL, 0};
  HostOptions options;
  Poller* poller;
  for (i = 0; i < sizeof plain / sizeof plain[0]; ++i) {
    if (!makeFolder(base, plain[i].folder, dest, sizeof dest)) return 0;
    printf("batch plain mode %d fluorescence %d into %s\n", (int)plain[i].mode,
           (int)plain[i].fluorescence, dest);
    if (!plainBatch(source, dest, plain[i].mode, plain[i].fluorescence,
                    countSlides(source, plain[i].fluorescence)))
      ok = 0;
  }
  if (!makeFolder(base, "options", dest, sizeof dest)) return 0;
  printf("batch options mode 1 fluorescence 1 into %s\n", dest);
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.sourceFolder = source;
  options.destinationFolder = dest;
  options.mode = 1;
  options.fluorescence = 1;
  options.onSlide = onSlide;
  options.context = &state;
  poller = (Poller*)calloc(1, sizeof *poller);
  if (poller == NULL) return 0;
  if (optionsBatch(&options, poller) != 0) ok = 0;
  if (!checkProgress(poller, countSlides(source, 1))) ok = 0;
  free(poller);
  return ok;
}

static int convert(int argc, char** argv) {
  /* argv: SOURCE DEST MODE FLUORESCENCE [options] */
  ConvertState state = {NULL, 0};
  HostOptions options;
  const char* names[64];
  int nameCount = 0, i;
  if (argc < 4) return 2;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.sourceFolder = argv[0];
  options.destinationFolder = argv[1];
  options.mode = atoi(argv[2]);
  options.fluorescence = atoi(argv[3]);
  options.onSlide = onSlide;
  options.context = &state;
  for (i = 4; i < argc; ++i) {
    if (i + 1 >= argc) return 2;
    if (strcmp(argv[i], "--hold") == 0) {
      state.holdEvent = argv[++i];
    } else if (strcmp(argv[i], "--log") == 0) {
      options.logName = argv[++i];
    } else if (strcmp(argv[i], "--slide") == 0 && nameCount < 64) {
      names[nameCount++] = argv[++i];
    } else {
      return 2;
    }
  }
  if (nameCount > 0) {
    options.slideNames = names;
    options.slideNameCount = nameCount;
  }
  return exitFor(optionsBatch(&options, NULL));
}

/* What GetProgress said on the batch's thread while the first entry's callback ran. */
typedef struct FreshState {
  int answered; /* -1 until the first callback */
  int32_t slide, count, percent;
} FreshState;

static void onFreshSlide(void* context, const HostSlideResult* r) {
  FreshState* state = (FreshState*)context;
  if (r->index != 0) return;
  state->answered = getProgress(&state->slide, &state->count, &state->percent);
  printf("callback-progress %d %d %d %d (entry 0: status %d code %d)\n", state->answered,
         (int)state->slide, (int)state->count, (int)state->percent, (int)r->status,
         (int)r->code);
  fflush(stdout);
}

/* A batch converts SLIDE into DEST1; a second batch in the same process takes the entries
 * FIRST (not a slide: a folder named like one, SKIPPED before any slide starts) and SLIDE into
 * DEST2. While the second batch reports FIRST, no slide of it has counted its tiles, so
 * GetProgress must answer 0, not the first batch's last figures. */
static int fresh(const char* source, const char* dest1, const char* dest2, const char* first,
                 const char* slide) {
  const char* names[2];
  FreshState state = {-1, 0, 0, 0};
  HostOptions options;
  int32_t result, answered, s = 0, c = 0, p = 0;
  names[0] = slide;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.sourceFolder = source;
  options.destinationFolder = dest1;
  options.mode = 1;
  options.slideNames = names;
  options.slideNameCount = 1;
  result = pyravertConvert(&options);
  answered = getProgress(&s, &c, &p);
  printf("first-batch %d, then GetProgress %d: %d %d %d\n", (int)result, (int)answered, (int)s,
         (int)c, (int)p);
  if (result != 0) return 1;
  names[0] = first;
  names[1] = slide;
  options.destinationFolder = dest2;
  options.slideNameCount = 2;
  options.onSlide = onFreshSlide;
  options.context = &state;
  result = pyravertConvert(&options);
  printf("result %d\n", (int)result);
  return state.answered == 0 && result == 0 ? 0 : 1;
}

static int signalEvent(const char* name) {
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, name);
  int ok = event != NULL && SetEvent(event);
  if (event != NULL) CloseHandle(event);
  return ok ? 0 : 1;
}

/* Holds FILE open as a viewer does (reading, sharing reads only: no FILE_SHARE_DELETE) until
 * EVENT is set. */
static int holdOpen(const char* path, const char* eventName) {
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, eventName);
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  int ok = event != NULL && file != INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE)
    printf("error: cannot open %s (error %lu)\n", path, (unsigned long)GetLastError());
  if (ok) {
    printf("holding %s\n", path);
    fflush(stdout);
    ok = WaitForSingleObject(event, 120000) == WAIT_OBJECT_0;
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (event != NULL) CloseHandle(event);
  return ok ? 0 : 1;
}

static int readShared(const char* path) {
  char buffer[4096];
  DWORD got = 0, put = 0;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                            FILE_SHARE_DELETE, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    printf("error: cannot open %s (error %lu)\n", path, (unsigned long)GetLastError());
    return 1;
  }
  for (;;) {
    if (!ReadFile(file, buffer, sizeof buffer, &got, NULL)) {
      printf("error: ReadFile failed (error %lu)\n", (unsigned long)GetLastError());
      CloseHandle(file);
      return 1;
    }
    if (got == 0) break;
    /* The bytes as they are (the C runtime's stdout is in text mode). */
    if (!WriteFile(out, buffer, got, &put, NULL) || put != got) {
      CloseHandle(file);
      return 1;
    }
  }
  CloseHandle(file);
  return 0;
}

int main(int argc, char** argv) {
  int wideCount = 0;
  wchar_t** wide;
  if (argc < 3) {
    fprintf(stderr, "usage: host DLL suite|plain|convert ARGS, or host - signal|read ARG\n");
    return 2;
  }
  if (strcmp(argv[1], "-") == 0) {
    if (argc == 5 && strcmp(argv[2], "hold") == 0) return holdOpen(argv[3], argv[4]);
    if (argc != 4) return 2;
    if (strcmp(argv[2], "signal") == 0) return signalEvent(argv[3]);
    if (strcmp(argv[2], "read") == 0) return readShared(argv[3]);
    return 2;
  }
  /* The DLL's path wide, so that no folder name is lost to the code page. */
  wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  if (wide == NULL || wideCount != argc) {
    printf("error: the wide command line does not match argv\n");
    return 2;
  }
  if (!loadEntries(wide[1])) return 1;
  LocalFree(wide);
  if (strcmp(argv[2], "suite") == 0 && argc == 5) return suite(argv[3], argv[4]) ? 0 : 1;
  if (strcmp(argv[2], "plain") == 0 && argc == 7) {
    return plainBatch(argv[3], argv[4], atoi(argv[5]), atoi(argv[6]),
                      countSlides(argv[3], atoi(argv[6])))
               ? 0
               : 1;
  }
  if (strcmp(argv[2], "convert") == 0) return convert(argc - 3, argv + 3);
  if (strcmp(argv[2], "fresh") == 0 && argc == 8)
    return fresh(argv[3], argv[4], argv[5], argv[6], argv[7]);
  fprintf(stderr, "host: unknown command or arguments\n");
  return 2;
}
