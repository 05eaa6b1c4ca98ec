// Quillmere: the DICOM writer library. Turns the encoded tiles of one slide into a set of
// VL Whole Slide Microscopy Image files in one output folder.
//
// Calls must come from one thread at a time. The JPEG buffers stay the caller's; the library
// copies their bytes and keeps no pointer to them.
//
// C (C11) and C++ (C++17) hosts include it as <pyravert/quillmere.h>. DcmWriteLineData takes
// std::vector arguments by value (the caller and the library then share one standard library
// and heap) and is C++ only, hidden from C; DcmBeginLevelFile, DcmWriteFrames and
// DcmEndLevelFile write the same files from plain arrays.
//
// A call that returns -1 "with errno set" sets errno and also records the same number for
// DcmLastError, on the calling thread: read that one, since a host and the library need not
// share one C runtime's errno (as on Windows, where each DLL may bring its own).
#ifndef PYRAVERT_QUILLMERE_H
#define PYRAVERT_QUILLMERE_H

#ifdef __cplusplus
#include <vector>
#endif

// QUILLMERE_EXPORT: made by the build for the target (the ELF visibility, or dllexport while
// the DLL is built and dllimport for its callers); installed beside this header.
#include "quillmere_export.h"

// The entries never throw; C++ callers see that in their type.
#ifdef __cplusplus
#define QUILLMERE_NOEXCEPT noexcept
extern "C" {
#else
#define QUILLMERE_NOEXCEPT
#endif

// Starts a new set: creates outputDir (one level) or empties it when it exists. Returns 0. A null
// or empty outputDir starts no set; a negative levelCount is taken as 0 levels. Emptying never
// follows a symbolic link; an outputDir that is a link or not a folder is left untouched and
// starts no set, nor does one that cannot be made (DcmWriteLineData and DcmWriteMapLabel then
// return -1).
QUILLMERE_EXPORT int InitDcmWriter(const char* outputDir, int levelCount, int tileWidth,
                                   int tileHeight, float scanScale) QUILLMERE_NOEXCEPT;

// Writes one multi-frame file of pyramid level `level` (1-based) from complete baseline JPEG
// frames of tileWidth x tileHeight pixels; the frames are in the file when the call returns.
// Returns -1 when frames is empty or the call is outside the contract (no set, level out of
// range, frameSizes shorter than frames, a negative size, a null frame with a non-zero size,
// more than 2^31 - 1 frames), and -1 with errno telling why when the file could not be written
// (a full disk, a removed folder) or InitDcmWriter did not take the folder (ENOTDIR for a link
// or a file, ENOENT for a folder that could not be made); then nothing is written or recorded.
// Else 0. C++ only (std::vector by value).
#ifdef __cplusplus
QUILLMERE_EXPORT int DcmWriteLineData(std::vector<unsigned char*> frames,
                                      std::vector<int> frameSizes, int level) noexcept;
#endif

// Records the base level's physical and pixel size and rewrites every level file written so
// far and not yet final into its final .dcm file (a streamed one in place when the sizes are
// those announced). Every file of a set reaches its name by a rename once complete (.dcm
// files also synced): a name never holds a partial file. A file that cannot be read or saved
// stays as it is and is named in a line on standard output. Returns 0.
QUILLMERE_EXPORT int DcmRewriteSizeData(double widthMm, double heightMm, int widthPx,
                                        int heightPx) QUILLMERE_NOEXCEPT;

// Streaming a level: its one file is written while its frames are made, so a level is never
// held in memory whole. Begin, give every frame in order (in as many DcmWriteFrames calls as
// suits), end; the next level may then begin. The file reaches its .dcm name in
// DcmRewriteSizeData, like those of DcmWriteLineData; until then it is a hidden partial file.

// Announces the sizes DcmRewriteSizeData will be given, before the first level file: a streamed
// level file is then written with its final attributes, and the rewrite completes it in place
// instead of copying its frames behind new ones. Other sizes at the rewrite still give correct
// files, at the cost of that copy. Returns 0; -1 when no set has been started.
QUILLMERE_EXPORT int DcmAnnounceSizeData(double widthMm, double heightMm, int widthPx,
                                         int heightPx) QUILLMERE_NOEXCEPT;

// Starts the one file of level `level` (1-based), which will hold frameCount complete baseline
// JPEG frames of tileWidth x tileHeight pixels. Returns -1 when no set has been started (errno as
// for DcmWriteLineData), a streamed file is already open, the level is out of range or already
// has a file, or frameCount is below 1; -1 with errno set when the file cannot be made; else 0.
QUILLMERE_EXPORT int DcmBeginLevelFile(int level, int frameCount) QUILLMERE_NOEXCEPT;

// Appends count frames, in order, to the open level file: frames[i] holds frameSizes[i] bytes.
// The buffers stay the caller's; the library copies their bytes before it returns. Returns -1,
// changing nothing, without an open file, for more frames than the file has left, a negative
// size or a null frame with a non-zero size; -1 with errno set when the file could not be
// written, which removes it (begin the level again or give the set up); else 0.
QUILLMERE_EXPORT int DcmWriteFrames(const unsigned char* const* frames, const int* frameSizes,
                                    int count) QUILLMERE_NOEXCEPT;

// Completes the open level file's frames. Returns -1 without an open file, and -1 removing the
// file when it holds fewer frames than begun with or (errno set) could not be written; else 0.
QUILLMERE_EXPORT int DcmEndLevelFile(void) QUILLMERE_NOEXCEPT;

// Removes the partial files of every streamed level file not yet under its .dcm name, the open
// one included: for a set that is given up. The set stays started. Returns 0.
QUILLMERE_EXPORT int DcmAbandonLevelFiles(void) QUILLMERE_NOEXCEPT;

// Writes the overview ("1_map.dcm", kind -1) or label ("2.dcm", kind -2) file from one JPEG
// image; other kinds write nothing. Returns 0; -1, writing nothing, when no set has been started,
// jpegSize is negative or jpegData is null with a non-zero size, and -1 with errno set when the
// file could not be written.
QUILLMERE_EXPORT int DcmWriteMapLabel(void* jpegData, int jpegSize, int width, int height,
                                      int kind) QUILLMERE_NOEXCEPT;

// Gives DICOM attributes for every file of the next set InitDcmWriter starts (that call takes
// them; a later set has none unless given again). `json` is a JSON object of attribute keyword
// -> value, borrowed for the call, e.g. {"PatientID": "P123", "PatientName": "Doe^Jane"}: a
// string for text VRs, a number or string for IS and DS, a number for US, SS, UL, SL, FL, FD,
// an array for several values, null for an empty value. Each is checked against DCMTK's data
// dictionary and the keyword's VR before anything is kept. Returns 0 when every attribute is
// valid (a null or empty json gives none), else -1 and the next set has no attributes. Unknown
// keywords, sequences, binary VRs, attributes the writer derives from the slide, a wrong JSON
// type, and values DCMTK finds too long, of the wrong multiplicity or invalid are refused.
// The text is bounded before it is parsed: at most 1 MiB (1,048,576 bytes), UTF-8 throughout
// (else refused with the offset of the first bad byte: "not UTF-8: byte 0xFC at offset 23"),
// arrays and objects nested at most 8 levels deep (an object of arrays needs 2).
// The reason ("" on success), naming the keyword, is UTF-8 text copied into the caller's
// `message` of messageSize bytes, cut to fit (between characters) and always NUL-terminated;
// message may be null. A given
// StudyInstanceUID, SeriesInstanceUID or FrameOfReferenceUID replaces the set's own in every
// file; ContainerIdentifier also names the specimen; a value beyond ASCII makes the files
// declare UTF-8 (ISO_IR 192).
QUILLMERE_EXPORT int DcmSetAttributes(const char* json, char* message,
                                      int messageSize) QUILLMERE_NOEXCEPT;

// Derives every UID of the next set InitDcmWriter starts from seed (text, borrowed for the
// call): the same seed gives the same Study, Series, Frame of Reference, SOP Instance and
// other UIDs, each a UUID-derived "2.25." UID; a UID given through DcmSetAttributes still
// wins. Null or "" gives the next set new random UIDs (as without this call). Taken by the
// next InitDcmWriter, like DcmSetAttributes. Returns 0; -1 for a seed over 64 KiB (65,536
// bytes), and the next set then has random UIDs.
QUILLMERE_EXPORT int DcmSetUidSeed(const char* seed) QUILLMERE_NOEXCEPT;

// Where the library's messages go: the lines it has always printed on standard output, each
// about a file of the set it could not handle ("Path is invalid." and the like when a folder
// entry cannot be removed as InitDcmWriter empties outputDir; "Level file ... cannot be read",
// "... cannot be saved" from DcmRewriteSizeData). A null sink: standard output, a line each
// (the default). Otherwise each message is one call sink(context, message): the message is
// UTF-8 without its line end (text of the host's that does not decode as such shows U+FFFD),
// owned by the library and valid during the call only. The sink is called on the thread of the
// entry that has the message, or from DcmRewriteSizeData on one of its worker threads; two calls
// never overlap, and none comes after the entry returned. It must not call into this library.
// Holds for every later call, until the next DcmSetMessageSink; context is passed as it is.
typedef void (*DcmMessageSink)(void* context, const char* message);
QUILLMERE_EXPORT void DcmSetMessageSink(DcmMessageSink sink, void* context) QUILLMERE_NOEXCEPT;

// The POSIX error number (the errno value, on every system) of the calling thread's last call
// into this library that returned -1 with errno set; 0 when none did since the thread's first
// call. Only such failures change it: a success or a call refused outside the contract leaves
// it as it was, so read it right after the -1 it explains.
QUILLMERE_EXPORT int DcmLastError(void) QUILLMERE_NOEXCEPT;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PYRAVERT_QUILLMERE_H
