/* The stand-in slide SDK: the twelve entry points of the maker's Scopiora library, served over
 * the MVX / MVXF slide format of docs/mvx-format.md.
 *
 * Thread safety: GetImageStreamFunc, greyScaleImageFragment and DeleteImageDataFunc may run on
 * one slide from any number of threads at once; the other calls are meant for one thread per
 * slide but are safe from any. A tile read under way when its slide is closed completes; later
 * calls with the closed handle are refused.
 *
 * Buffer ownership:
 *  - tile streams (GetImageStreamFunc, greyScaleImageFragment) are new buffers that the caller
 *    gives back through DeleteImageDataFunc;
 *  - thumbnail, macro and label images stay owned by the slide and are released by
 *    UnInitImageFileFunc; those of GetThumnailImagePathFunc are owned by the library until it
 *    is unloaded. An image equal to one handed out before comes back at the same address, so
 *    asking again keeps nothing more.
 * No function throws; every failure is a false result with zero lengths and null pointers. */
#ifndef SCOPIORA_SCOPIORA_H
#define SCOPIORA_SCOPIORA_H

#ifdef __cplusplus
#define SCOPIORA_NOEXCEPT noexcept
extern "C" {
#else
#include <stdbool.h>
#define SCOPIORA_NOEXCEPT
#endif

/* SCOPIORA_EXPORT: made by the build for the target (the ELF visibility, or dllexport while
   the DLL is built and dllimport for its callers); installed beside this header. */
#include "scopiora_export.h"

/* Opaque per-slide value; copies stay valid until UnInitImageFileFunc. */
typedef void* SlideHandle;

/* Opens a slide; false (and *slide null) for a missing, unreadable or damaged file. */
SCOPIORA_EXPORT bool InitImageFileFunc(SlideHandle* slide, const char* path) SCOPIORA_NOEXCEPT;

/* The base level's header. reservedA and reservedB are always 0. */
SCOPIORA_EXPORT bool GetHeaderInfoFunc(SlideHandle slide, int* height, int* width, int* scanScale,
                                       double* reservedA, double* reservedB, float* micronsPerPixel,
                                       int* tileSize) SCOPIORA_NOEXCEPT;

/* Fluorescence channels; a brightfield slide reports 0 (and true). */
SCOPIORA_EXPORT bool GetScanChannelCountFunc(SlideHandle* slide, int* count) SCOPIORA_NOEXCEPT;

/* Channel channelId (1-based): name (zero-terminated, at most 1023 bytes) into the 1024-byte
 * buffer name, a one-line description into the 1024-byte buffer text (may be null), 8 (bits per
 * sample) into reserved (may be null), and its display colour. */
SCOPIORA_EXPORT bool GetChannelInfoFunc(SlideHandle* slide, int channelId, char* text, char* name,
                                        int* reserved, int* red, int* green,
                                        int* blue) SCOPIORA_NOEXCEPT;

/* The colour tile whose top-left pixel is (x, y) in the level read at levelScale, as a JPEG
 * stream at its true size (the header of every stream handed out states that size). Three
 * outcomes, told apart by the result and *length:
 *  - true, *length > 0: *data is the tile's stream;
 *  - true, *length 0, *data null: the slide has no data for this tile (its index lists it as
 *    missing); nothing went wrong;
 *  - false, *length 0, *data null: nothing was read. Either the request names no tile of the
 *    slide (unknown scale, a position that is not a tile origin inside the level, a
 *    fluorescence slide, which has grey tiles only, or a handle that is not open), or the
 *    slide lists the tile but it cannot be delivered: a read error (an I/O error, or the file
 *    is shorter now than when it was opened) or a stream whose header does not state the
 *    tile's true size. */
SCOPIORA_EXPORT bool GetImageStreamFunc(SlideHandle* slide, float levelScale, int x, int y,
                                        int* length, unsigned char** data) SCOPIORA_NOEXCEPT;

/* One channel's grey tile (one-component JPEG) of a fluorescence slide, with the same three
 * outcomes as GetImageStreamFunc; false also for an unknown channel or a brightfield slide.
 * reservedA and reservedB are set to the delivered tile's width and height, else 0; kind and
 * format are accepted as any value. */
SCOPIORA_EXPORT bool greyScaleImageFragment(SlideHandle* slide, float levelScale, int x, int y,
                                            int channelId, unsigned char** data, int* length,
                                            int* reservedA, int* reservedB, int kind,
                                            const char* format) SCOPIORA_NOEXCEPT;

/* Releases a tile stream of the two calls above; null is accepted and ignored. */
SCOPIORA_EXPORT bool DeleteImageDataFunc(unsigned char* data) SCOPIORA_NOEXCEPT;

/* Thumbnail as a JPEG image. *width and *height are in/out: the size wanted on entry (values
 * below 1 become 1, a size beyond the base level falls back to the slide size halved until both
 * are at most 200), the real size on return. false when a thumbnail not stored at that size
 * has to be made and a tile it needs cannot be read. */
SCOPIORA_EXPORT bool GetThumnailImageFunc(SlideHandle slide, unsigned char** data, int* length,
                                          int* width, int* height) SCOPIORA_NOEXCEPT;
SCOPIORA_EXPORT bool GetThumnailImagePathFunc(const char* path, unsigned char** data, int* length,
                                              int* width, int* height) SCOPIORA_NOEXCEPT;

/* Macro (overview) and label images as JPEG; false with zeros when the slide has none. */
SCOPIORA_EXPORT bool GetPriviewInfoFunc(SlideHandle slide, unsigned char** data, int* length,
                                        int* width, int* height) SCOPIORA_NOEXCEPT;
SCOPIORA_EXPORT bool GetLableInfoFunc(SlideHandle slide, unsigned char** data, int* length,
                                      int* width, int* height) SCOPIORA_NOEXCEPT;

/* Closes the slide and releases its images; false for a null or unknown handle. */
SCOPIORA_EXPORT bool UnInitImageFileFunc(SlideHandle* slide) SCOPIORA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
