// The converter library's exports. A host calls Pyravert on one thread and may poll
// GetProgress from any other thread while the batch runs. One batch at a time per process:
// a call made while another batch runs returns at once and converts nothing.
//
// C (C11) and C++ (C++17) hosts include it as <pyravert/pyravert.h>. The C entries are the
// same for both; the class CPyravert, kept for hosts that link its exported members, is
// C++ only and hidden from C.
#ifndef PYRAVERT_PYRAVERT_H
#define PYRAVERT_PYRAVERT_H

#include <stdint.h>

// PYRAVERT_EXPORT: made by the build for the target (the ELF visibility, or dllexport while
// the DLL is built and dllimport for its callers); installed beside this header.
#include "pyravert_export.h"

// The entries never throw; C++ callers see that in their type.
#ifdef __cplusplus
#define PYRAVERT_NOEXCEPT noexcept
extern "C" {
#else
#define PYRAVERT_NOEXCEPT
#endif

// Converts every slide of sourceFolder (not recursive) into destinationFolder, which must
// exist: the MVX slides (extension "mvx") with `mode` (1 .svs, 2 .tif, 3 brightfield .qptiff,
// 5 DICOM set in a folder per slide; 0 skips them), and, when fluorescence is non-zero, every
// MVXF slide (extension "mvxf") as a fluorescence .qptiff. Writes the log "MVXTIFF.txt" into
// destinationFolder. Always returns 0: each slide's outcome is in the log. Only regular files
// (or symbolic links to regular files) are slides; other entries named like slides are passed
// over. While another process runs a batch into the same destination (it holds the log's
// advisory lock), the call converts nothing and leaves the folder as it is.
PYRAVERT_EXPORT int32_t Pyravert(const char* sourceFolder, const char* destinationFolder,
                                 int32_t mode, int32_t fluorescence) PYRAVERT_NOEXCEPT;

// Which slide of the batch is being converted and how far, in whole percent. Returns 0 and
// writes nothing before a batch has counted its slides and the current slide's tiles;
// otherwise writes the three values and returns 1. Once the batch's last slide has ended,
// whatever its outcome, it answers fileIndex = fileCount at 100 until the next batch starts.
PYRAVERT_EXPORT int32_t GetProgress(int32_t* fileIndex, int32_t* fileCount,
                                    int32_t* percent) PYRAVERT_NOEXCEPT;

// The mode argument of the latest batch; nothing in the library reads it.
PYRAVERT_EXPORT extern int32_t nPyravert;

// ---- The options entry: a batch with options, each slide's outcome reported as data. ----
//
// Both structs begin with their size so that they grow without breaking callers: a caller
// sets `size` to sizeof as it was compiled, and the library reads no field beyond it (a field
// the caller does not know takes its default). Every option's default is zero, so
//     PyravertOptions options;                 // C++: PyravertOptions options{};
//     memset(&options, 0, sizeof options);
//     options.size = sizeof options;
// followed by the fields one needs is a complete set of options. New fields are only ever
// appended.

// What happened to one slide.
enum PyravertSlideStatus {
  PYRAVERT_SLIDE_CONVERTED = 0,  // every output complete, every tile as the slide holds it
  PYRAVERT_SLIDE_REPAIRED = 1,   // outputs complete, but tiles were missing (written blank)
                                 // or damaged (decoded as far as they go and re-encoded), or
                                 // an image of the slide was left out or made anew (a label
                                 // that does not decode): the reason says which
  PYRAVERT_SLIDE_FAILED = 2,     // no output listed: see code and reason
  PYRAVERT_SLIDE_SKIPPED = 3,    // not converted on purpose: see reason
};

// Codes of slides the batch itself refuses or passes over, beside the jobs' own codes (-1 to
// -7 today, see docs/architecture.md; -7 of a DICOM slide: its attributes were refused). A
// refused slide is FAILED and its log entry shows the code as "error:CODE" whatever the
// slide's kind; nothing of it is written.
enum PyravertSlideCode {
  PYRAVERT_SLIDE_OUTPUT_TAKEN = -100,     // an earlier slide of this batch has the same output
                                          // (a.mvx in mode 3 and a.mvxf both name a.qptiff),
                                          // or the output on disk was made from another slide
  PYRAVERT_SLIDE_OUTPUT_IS_LOG = -101,    // the output would be the batch log (MVXTIFF.txt)
                                          // or the results file beside it (MVXTIFF.json)
  PYRAVERT_SLIDE_OUTPUT_IS_SLIDE = -102,  // the output would be the slide file itself
  PYRAVERT_SLIDE_NOT_A_FILE = -103,       // SKIPPED: a FIFO, device, folder, socket or a link
                                          // to one; never opened, no log entry
  PYRAVERT_SLIDE_OUTPUT_EXISTS = -104,    // SKIPPED (skipExisting): its outputs are complete
                                          // already; not opened, no log entry
  PYRAVERT_SLIDE_INTERRUPTED = -105,      // the batch was cancelled (PyravertCancel) while this
                                          // slide converted; its temporary files are removed
  PYRAVERT_SLIDE_OUTPUT_BUSY = -106,      // another batch, in this process or another, holds
                                          // the output's claim: it is being converted there
  PYRAVERT_SLIDE_CHANGED = -107,          // the slide file changed while it was converted;
                                          // nothing of it is left under the output's name
  PYRAVERT_SLIDE_OUTPUT_NAME_REFUSED = -108,  // the output's name cannot be made here (on
                                              // Windows: a device name such as nul.svs, or a
                                              // name ending in a dot or a space)
  PYRAVERT_SLIDE_NAME_UNUSABLE = -109,  // a slide file whose name cannot reach it here
                                        // (Windows): one the host's ANSI code page cannot
                                        // write (source and output then show the code page's
                                        // rendering, with "?"), a device name such as
                                        // nul.mvx, or one ending in a dot or a space; never
                                        // opened
};

// One slide's outcome. The struct and every string and array it points to are owned by the
// library and valid only during the callback that receives them: copy what you keep.
typedef struct PyravertSlideResult {
  uint32_t size;               // sizeof(PyravertSlideResult) in the library
  int32_t index;               // 0-based position of the slide in the batch
  int32_t count;               // slides in the batch
  int32_t mode;                // the conversion: 1, 2, 3, 5, or 4 for an MVXF slide
  const char* source;          // the slide's path
  int32_t status;              // a PyravertSlideStatus
  int32_t code;                // the result code the log shows as "error:CODE"; 0 on success
  const char* reason;          // why it failed, was repaired or skipped, in words; "" if clean
  const char* const* outputs;  // final paths of the complete outputs (every file of a DICOM
  int32_t outputCount;         // set); none when the slide failed; null when outputCount is 0
  int64_t missingTiles;        // tiles the slide has no data for
  int64_t repairedTiles;       // tiles damaged or not as declared, re-encoded
  int64_t bytesWritten;        // bytes of the outputs under their final names
  int64_t milliseconds;        // time the slide took
} PyravertSlideResult;

// Called on the thread that called PyravertConvert, once per slide as it ends, in batch order.
typedef void (*PyravertSlideCallback)(void* context, const PyravertSlideResult* result);

// Where the libraries' messages go during a batch (PyravertOptions.messages). They are the
// lines the converter and its DICOM writer print on standard output by default: a TIFF
// output's completion ("存图完", once its tiles are written), a DICOM level's frame counts
// ("EDGE FULL BLANK", three numbers, once the level's frames are written), and the writer's
// lines about a file of a set it could not handle (a folder entry it could not remove while
// emptying the set's folder, a level file its final rewrite could not read or save).
enum PyravertMessageTarget {
  PYRAVERT_MESSAGES_STANDARD_OUTPUT = 0,  // a line each on standard output (as Pyravert does)
  PYRAVERT_MESSAGES_NOWHERE = 1,          // dropped
  PYRAVERT_MESSAGES_CALLBACK = 2,         // onMessage(messageContext, message) each
};

// One message: UTF-8 without its line end (text of the host's that does not decode as UTF-8,
// such as a name in another encoding, shows U+FFFD), owned by the library and valid only during
// the call: copy what you keep. Called on the thread that called PyravertConvert, or on one of
// the library's worker threads (the DICOM writer's rewrite of a set's level files); two calls
// never overlap and none comes after PyravertConvert returned. It may call PyravertCancel and
// GetProgress; a batch started from it returns PYRAVERT_BATCH_BUSY.
typedef void (*PyravertMessageCallback)(void* context, const char* message);

typedef struct PyravertOptions {
  uint32_t size;                  // sizeof(PyravertOptions) as the caller was compiled
  const char* sourceFolder;       // as for Pyravert; borrowed for the call
  const char* destinationFolder;  // as for Pyravert; borrowed for the call
  int32_t mode;                   // as for Pyravert
  int32_t fluorescence;           // as for Pyravert
  int32_t verifyTiles;            // non-zero: decode every whole tile before passing it through
  PyravertSlideCallback onSlide;  // may be null
  void* context;                  // passed to onSlide as it is
  // DICOM sets (mode 5) only. Attributes by keyword for every file of every slide's set, as
  // the text of a JSON object, e.g. {"PatientID": "P123", "StudyInstanceUID": "1.2.3"};
  // borrowed for the call; null or "" gives none. The library parses and checks it, with each
  // slide's own attributes: a file NAME.json beside the slide NAME.mvx, whose keys replace
  // these (README, "DICOM attributes"). A slide whose attributes are not valid JSON or name an
  // unknown keyword, a value of the wrong type or one its VR refuses fails with code -7 and the
  // keyword and why in its reason; nothing of it is written, and the batch goes on.
  const char* dicomAttributesJson;
  // Non-zero: no image that shows the slide's label in any output (TIFF files and DICOM sets):
  // neither the label nor the macro (overview), a photograph of the whole glass, label included.
  int32_t omitLabel;
  // The log's file name inside destinationFolder, a bare name (no "/"); null or "" for
  // "MVXTIFF.txt". Batches that share a destination (parts of one batch run as separate
  // tasks) each give their own, since a batch holds its log locked and empties it first.
  const char* logName;
  // Null: every slide of sourceFolder, as Pyravert takes them. Otherwise exactly the
  // slideNameCount entries of sourceFolder named here (bare names, none when the count is 0),
  // converted in this order; a name the mode and fluorescence do not select is passed over,
  // one that is not a regular file is SKIPPED. The array and strings are borrowed for the call.
  const char* const* slideNames;
  int32_t slideNameCount;
  // Non-zero: a slide whose outputs are all complete already (the file under its final name; a
  // DICOM set's folder with every level file and no partial one) is SKIPPED
  // (PYRAVERT_SLIDE_OUTPUT_EXISTS) and left as it is.
  int32_t skipExisting;
  // Upper bound on the threads that fetch, decode and encode a slide's tiles; 0: as many as
  // the job uses by default. The batch's own thread and a TIFF job's writer come besides.
  int32_t threads;
  // Where the libraries' messages go for this batch: a PyravertMessageTarget, standard output
  // by default. PYRAVERT_MESSAGES_CALLBACK needs onMessage; messageContext is passed to it as
  // it is. After the batch they go to standard output again.
  int32_t messages;
  PyravertMessageCallback onMessage;
  void* messageContext;
} PyravertOptions;

// Results of PyravertConvert.
enum PyravertBatchResult {
  PYRAVERT_BATCH_OK = 0,                 // every slide converted (some perhaps repaired)
  PYRAVERT_BATCH_SLIDES_FAILED = 1,      // at least one slide failed
  PYRAVERT_BATCH_NO_SLIDES = 2,          // the options name no slide to convert
  PYRAVERT_BATCH_INTERRUPTED = 3,        // PyravertCancel stopped the batch: the slide it
                                         // stopped is FAILED (PYRAVERT_SLIDE_INTERRUPTED), the
                                         // slides after it were not reached (no callback)
  PYRAVERT_BATCH_BAD_OPTIONS = -1,       // options null, size too small, a path null, a log
                                         // or slide name empty, "." or "..", or holding "/"
                                         // (on Windows also "\\" or ":"), a log name this
                                         // system cannot make (on Windows a device name,
                                         // a trailing dot or space), threads < 0,
                                         // messages not a PyravertMessageTarget or
                                         // PYRAVERT_MESSAGES_CALLBACK without onMessage
  PYRAVERT_BATCH_BUSY = -2,              // another batch runs in this process
  PYRAVERT_BATCH_NO_SOURCE = -3,         // the source folder cannot be read
  PYRAVERT_BATCH_NO_DESTINATION = -4,    // the destination is not a folder
  PYRAVERT_BATCH_NO_LOG = -5,            // the batch log cannot be written; nothing converted
  PYRAVERT_BATCH_DESTINATION_BUSY = -6,  // another process runs a batch into the destination
                                         // (holds the log's lock); nothing touched
};

// Converts a batch as Pyravert does (same slides, outputs, log and progress) and reports each
// slide's outcome through options->onSlide. Returns a PyravertBatchResult. The options are
// read during the call only; the library keeps no pointer into them. Unlike Pyravert it
// checks before converting anything: the source must be a readable folder, the destination a
// folder, and the log (DEST/MVXTIFF.txt or logName) a regular file (not a symbolic link) it can
// create and lock; otherwise it returns the matching negative result and converts nothing. Entries
// named like slides that are not regular files are reported as SKIPPED (PYRAVERT_SLIDE_NOT_A_FILE)
// and take part in index and count; they do not make the batch fail. Thread-safe in the sense
// that a second call while a batch runs (from another thread or from onSlide) returns
// PYRAVERT_BATCH_BUSY at once.
PYRAVERT_EXPORT int32_t PyravertConvert(const PyravertOptions* options) PYRAVERT_NOEXCEPT;

// Asks the batch that runs in this process (Pyravert or PyravertConvert) to stop: the slide
// being converted stops at its next tile, its temporary files are removed, it ends FAILED with
// PYRAVERT_SLIDE_INTERRUPTED ("error:-105" in the log), and no later slide is started; the log
// is closed as usual and the call of the batch returns (PyravertConvert with
// PYRAVERT_BATCH_INTERRUPTED). Returns 1 when a batch was running, 0 when none was (the call
// then has no effect on a later batch). Safe from any thread, from onSlide, and from a signal
// handler (it only stores to lock-free atomics).
PYRAVERT_EXPORT int32_t PyravertCancel(void) PYRAVERT_NOEXCEPT;

#ifdef __cplusplus
}  // extern "C"

// Holds nothing; its exported members stay for hosts that were linked against them.
class PYRAVERT_EXPORT CPyravert {
 public:
  CPyravert();
  CPyravert& operator=(const CPyravert&);
  CPyravert& operator=(CPyravert&&);
};
#endif  // __cplusplus

#endif  // PYRAVERT_PYRAVERT_H
