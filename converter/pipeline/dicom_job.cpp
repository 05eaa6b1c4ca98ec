#include "converter/pipeline/dicom_job.h"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "converter/pipeline/batch_control.h"
#include "converter/pipeline/block_pipeline.h"
#include "converter/pipeline/messages.h"
#include "converter/pipeline/ordered_producers.h"
#include "converter/pipeline/progress_state.h"
#include "converter/pipeline/pyramid_levels.h"
#include "converter/pipeline/slide_identity.h"
#include "converter/source/jpeg_util.h"
#include "converter/source/scopiora_binding.h"
#include "converter/source/set_digest.h"
#include "converter/source/slide_kind.h"
#include "converter/source/tile_fetch.h"
#include "converter/tiff/strip_jpeg.h"
#include "dicomwriter/quillmere.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert {
namespace {

constexpr int kFrameQuality = 80;
constexpr int kDicomMode = 5;

// One encoded frame, owned by the job until it has been handed to the writer. A missing
// tile's frame shares the one blank frame's bytes instead: a level of a million missing tiles
// then holds one copy.
struct Frame {
  std::unique_ptr<uint8_t[]> bytes;
  unsigned char* shared = nullptr;  // used when bytes is empty; owned by the job's blank frame
  int length = 0;
  unsigned char* data() const { return bytes ? bytes.get() : shared; }
};

// Encodes a width x height RGB image as the files declare their frames: YCbCr with 4:2:2
// chroma subsampling ("YBR_FULL_422").
Frame encodeRgb(const uint8_t* rgb, int width, int height, int quality) {
  Frame frame;
  TjHandle encoder(tjInitCompress());
  if (!encoder) return frame;
  unsigned char* out = nullptr;
  unsigned long outLength = 0;
  const int result = tjCompress2(encoder.get(), rgb, width, 0, height, TJPF_RGB, &out, &outLength,
                                 TJSAMP_422, quality, 0);
  TjBuffer owned(out);
  if (result != 0 || outLength == 0) return frame;
  frame.length = static_cast<int>(outLength);
  frame.bytes = std::make_unique<uint8_t[]>(outLength);
  std::memcpy(frame.bytes.get(), out, outLength);
  return frame;
}

Frame encodeFrame(const uint8_t* rgb, int tileSize) {
  return encodeRgb(rgb, tileSize, tileSize, kFrameQuality);
}

Frame copyFrame(const uint8_t* stream, int length) {
  Frame frame;
  frame.length = length;
  // Not zeroed first: the copy fills every byte.
  frame.bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
  std::memcpy(frame.bytes.get(), stream, static_cast<size_t>(length));
  return frame;
}

enum class FrameKind { kEdge, kFull, kBlank };

// A frame on its way from a producer to the level file, with what the level's counts need.
struct MadeFrame {
  Frame frame;
  FrameKind kind = FrameKind::kBlank;
  bool missing = false;  // the SDK gave no data for the tile
};

// Frames made or being made at once, per producer: enough that a producer rarely waits for the
// file, few enough that memory holds a few MB whatever the slide's size.
constexpr int kFramesInFlightPerProducer = 8;
// And at least this many in all: with two producers a window of 16 left both waiting, every
// few frames, for the file or for the one making an edge tile (mode 5 at 60,000 x 48,000 on
// 2 cores: 1.03 s with 16, 0.84 s with 96, medians of 8 interleaved runs).
constexpr int kMinFramesInFlight = 96;

// A whole tile passes through only when its stream already is what the files declare:
// sound three-component YCbCr with 4:2:2 subsampling (and, verified, decoding cleanly).
bool passesThrough(const uint8_t* stream, int length, int tileSize, bool verify) {
  TileLayout layout;
  layout.width = tileSize;
  layout.height = tileSize;
  layout.components = 3;
  layout.subsampling = TJSAMP_422;
  return tilePassesThrough(stream, length, layout, verify);
}

// Decodes what there is of the tile (white past any damage), pads it white and re-encodes it;
// *repaired tells whether the stream was damaged rather than merely of another sampling.
Frame transcode(const uint8_t* stream, int length, int tileSize, const JpegSize& expected,
                bool* repaired) {
  const ReencodedTile tile = decodeForReencode(stream, length, expected, tileSize, 3);
  *repaired = tile.repaired;
  return encodeFrame(tile.pixels.get(), tileSize);
}

// The folder a path names, "." for a bare name; trailing separators do not count as a level.
std::string parentFolderOf(const std::string& path) { return platform::folderOf(path); }

// Why the set must not be written into outputFolder, or "" when it may. The writer empties an
// existing folder, so it must be a folder of the slide's own: not a link, not a file, not the
// source folder or one of its parents, and not the folder it is named in (where the batch log
// is) or one of that folder's parents.
std::string refusalOfOutputFolder(const std::string& slidePath, const std::string& outputFolder) {
  if (outputFolder.empty()) return "no output folder was given";
  platform::FileInfo info;
  if (!platform::pathInfo(outputFolder, &info, false)) {
    if (errno == ENOENT) return "";  // the writer makes it
    return "the output folder " + outputFolder + " cannot be examined (" + std::strerror(errno) +
           ")";
  }
  const std::string left = "; it was left as it is and nothing was written";
  if (info.kind == platform::Kind::kLink)
    return "the output folder " + outputFolder + " is a symbolic link" + left;
  if (info.kind != platform::Kind::kFolder)
    return "the output folder " + outputFolder + " exists and is not a folder" + left;
  const platform::Folder folder = platform::Folder::open(outputFolder, false);
  const struct {
    std::string path;
    const char* what;
  } guarded[] = {{parentFolderOf(slidePath), "the source folder"},
                 {parentFolderOf(outputFolder), "the folder it is made in"}};
  for (const auto& g : guarded) {
    bool contains = false;
    if (!folder.valid() || !platform::isSameOrAncestor(folder, g.path, &contains))
      return "cannot tell whether the output folder " + outputFolder + " contains " + g.what +
             ", " + g.path + left;
    if (contains)
      return "the output folder " + outputFolder + " is or contains " + g.what + ", " + g.path +
             left;
  }
  return "";
}

// Removes the named files of a failed set from its folder, relative to the folder opened
// without following a link; names that do not exist are skipped.
void removeSetFiles(const std::string& outputFolder, const std::vector<std::string>& names) {
  const platform::Folder folder = platform::Folder::open(outputFolder, false);
  if (!folder.valid()) return;  // not the folder the set was written in: nothing of ours is there
  for (const std::string& name : names) {
    // Not examined: a name the set never reached does not exist, and nothing else can be done
    // about one that cannot be removed; the slide fails either way.
    (void)folder.removeFile(name);
  }
}

// The set's final files in the folder (every regular .dcm file, which only this set wrote
// since InitDcmWriter emptied it), sorted, with their total size.
void listSet(const std::string& outputFolder, JobReport& report) {
  const platform::Folder folder = platform::Folder::open(outputFolder);
  std::vector<platform::Entry> entries;
  if (!folder.valid() || !folder.list(&entries)) return;
  std::vector<std::string> names;
  for (const platform::Entry& entry : entries) {
    const std::string& name = entry.name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dcm") == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    platform::FileInfo info;
    if (!folder.entryInfo(name, &info) || info.kind != platform::Kind::kFile) continue;
    report.outputs.push_back(outputFolder + platform::pathSeparator() + name);
    report.bytesWritten += info.size;
  }
}

// Whether the folder holds any entry; false also when it cannot be read.
bool folderHoldsEntries(const std::string& folder) {
  std::vector<platform::Entry> entries;
  return platform::Folder::open(folder).list(&entries) && !entries.empty();
}

// Removes the set's folder, once the failed set's files are gone, when it is still the folder
// the writer took (the same file, not a link put in its place) and nothing is left in it: the
// removal of an empty folder only, so that a folder that holds anything stays as it is.
void removeEmptiedFolder(const std::string& outputFolder, const platform::FileId& taken) {
  std::string trimmed = outputFolder;
  while (trimmed.size() > 1 && platform::isPathSeparator(trimmed.back())) trimmed.pop_back();
  const std::string leaf = platform::fileNameOf(trimmed);
  if (leaf.empty() || leaf == "." || leaf == "..") return;
  const platform::Folder parent = platform::Folder::open(parentFolderOf(outputFolder));
  platform::FileInfo info;
  if (!parent.valid() || !parent.entryInfo(leaf, &info) ||
      info.kind != platform::Kind::kFolder || !(info.id == taken))
    return;
  // Not examined: a folder that is not empty (ENOTEMPTY) or cannot be removed stays.
  (void)parent.removeFolder(leaf);
}

using flavour_detail::AssociatedImage;

// The macro (kind -1) or label (kind -2) as the writer's overview or label file. Its JPEG passes
// through when it already is YCbCr 4:2:2, as the files declare, and decodes cleanly; any other
// is decoded and re-encoded so (the SDK's are 4:4:4). A slide without the image gets no file;
// one whose image does not decode, is smaller than 8 x 8 pixels or larger than a DICOM image
// can be gets none either, and *gap says so. false (DcmLastError set) only when the writer could
// not write the file.
// The writer's error in words; ENOTEMPTY is the folder it would not write into.
std::string writerErrorText(int error) {
  if (error == ENOTEMPTY)
    return "the folder still holds files of an earlier set that could not be removed (another "
           "program may hold one open); nothing was written beside them";
  return std::strerror(error != 0 ? error : EIO);
}

bool writeAssociatedImage(GetLableInfoFn get, SlideHandle slide, int kind, const char* what,
                          std::string* gap) {
  unsigned char* data = nullptr;  // the SDK's, released when the slide closes
  int length = 0;
  int width = 0;
  int height = 0;
  if (get == nullptr || !get(slide, &data, &length, &width, &height) || data == nullptr ||
      length <= 0)
    return true;
  JpegHeader header;
  // The stream's own size is the one that counts; a size DICOM rows and columns cannot hold,
  // or beyond 2^28 pixels, is no associated image (checked before anything is decoded).
  constexpr int kLargestSide = 65535;
  constexpr int64_t kLargestPixels = int64_t{1} << 28;
  AssociatedImage outcome = AssociatedImage::kDecoded;
  flavour_detail::StripPixels image;
  bool clean = false;
  if (!readJpegHeader(data, length, &header) || header.size.width <= 0 || header.size.height <= 0)
    outcome = AssociatedImage::kUndecodable;
  else if (header.size.width > kLargestSide || header.size.height > kLargestSide ||
           int64_t{header.size.width} * header.size.height > kLargestPixels)
    outcome = AssociatedImage::kTooLarge;
  else
    outcome =
        flavour_detail::decodeAssociatedJpeg(data, length, flavour_detail::kMinAssociatedSide,
                                             flavour_detail::kMinAssociatedSide, &image, &clean);
  if (outcome != AssociatedImage::kDecoded) {
    *gap = flavour_detail::associatedImageGap(what, outcome) + "; left out";
    return true;
  }
  if (clean && header.subsampling == TJSAMP_422 && header.colorspace == TJCS_YCbCr) {
    return DcmWriteMapLabel(data, length, image.width, image.height, kind) == 0;  // copied
  }
  constexpr int kAssociatedQuality = 90;
  const Frame frame = encodeRgb(image.rgb.data(), image.width, image.height, kAssociatedQuality);
  if (frame.length <= 0) {
    *gap = std::string("the ") + what + " image could not be encoded; left out";
    return true;
  }
  return DcmWriteMapLabel(frame.bytes.get(), frame.length, image.width, image.height, kind) == 0;
}

}  // namespace

int convertSlideToDicom(const char* slidePath, const char* outputFolder) {
  return convertSlideToDicom(slidePath, outputFolder, JobOptions{}, nullptr);
}

int convertSlideToDicom(const char* slidePathArg, const char* outputFolderArg,
                        const JobOptions& options, JobReport* reportArg) {
  const std::string slidePath = slidePathArg ? slidePathArg : "";
  const std::string outputFolder = outputFolderArg ? outputFolderArg : "";
  const ScopioraApi& sdk = scopiora();
  JobReport localReport;
  JobReport& report = reportArg ? *reportArg : localReport;
  const auto fail = [&report](int code, std::string reason) {
    report.outputs.clear();
    report.bytesWritten = 0;
    report.reason = std::move(reason);
    return code;
  };

  progressState.tileCount.store(0, kRelaxed);
  // Before anything is opened or written: the writer empties the folder it is given.
  if (std::string refusal = refusalOfOutputFolder(slidePath, outputFolder); !refusal.empty())
    return fail(kDicomJobOutputFailed, std::move(refusal));

  // Every attribute is checked before the slide is opened: a refused one leaves nothing behind.
  // The writer keeps them for the next set; empty text gives the set none.
  char attributesError[512] = "";
  if (DcmSetAttributes(options.dicomAttributesJson.c_str(), attributesError,
                       sizeof attributesError) != 0)
    return fail(kDicomJobBadAttributes, "the DICOM attributes for slide " + slidePath +
                                            " were refused: " + attributesError +
                                            "; nothing was written");

  // Before the SDK opens it: a change from here on would mix two versions in the set.
  const SlideIdentity slideIdentity = slideIdentityOf(slidePath);
  SlideHandle slide = nullptr;
  if (sdk.InitImageFileFunc == nullptr || !sdk.InitImageFileFunc(&slide, slidePath.c_str()))
    return fail(kDicomJobCannotOpen, "opening slide " + slidePath + ": " + slideOpenFailure());

  SlideHeader header;
  if (sdk.GetHeaderInfoFunc == nullptr ||
      !sdk.GetHeaderInfoFunc(slide, &header.height, &header.width, &header.scanScale,
                             &header.reservedA, &header.reservedB, &header.micronsPerPixel,
                             &header.tileSize)) {
    if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);
    return fail(kDicomJobNoHeader, "the slide SDK gave no header for the slide");
  }
  const int32_t tileSize = header.tileSize;
  if (!usableSlideHeader(header)) {
    if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);
    return fail(kDicomJobBadHeader,
                "the slide's header gives a size or tile size the job cannot use");
  }
  // A fluorescence slide would give a set of white frames; it is refused instead.
  const std::string wrongKind = slideKindMismatch(slide, header, false);
  if (!wrongKind.empty()) {
    if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);
    return fail(kDicomJobWrongKind, wrongKind);
  }

  // The levels the TIFF outputs have (pyramid_levels.h), the last one included, whose frames
  // are a row, a column or one frame: a set is never empty. These are exactly the files
  // dicomLevelFileNames names, and their frames the tiles the progress counts.
  const std::vector<PyramidLevel> levels = pyramidLevels(header.width, header.height, tileSize);
  const auto levelCount = static_cast<int32_t>(levels.size());
  const int64_t total = pyramidTileCount(levels);
  progressState.tileCount.store(static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX)),
                                kRelaxed);

  const auto closeAndFail = [&](std::string reason) {
    if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);
    return fail(kDicomJobOutputFailed, std::move(reason));
  };
  // Frame counts of a set's files and the progress counters are 32-bit figures.
  if (total > INT32_MAX)
    return closeAndFail("the slide has " + std::to_string(total) +
                        " tiles, more than a DICOM set can number");

  // Every UID of the set comes from what determines the set (set_digest.h): the same slide
  // converted the same way gives the same UIDs, so an archive replaces the set it already has
  // instead of keeping a second study. Read after the slide's identity was taken, so a change
  // during the read is seen like any other.
  {
    SetSettings settings;
    settings.mode = kDicomMode;
    settings.omitLabel = options.omitLabel;
    settings.verifyTiles = options.verifyTiles;
    std::string seed;
    std::string why;
    const int threads = slideProducerCount(options.threads);
    if (!setDigestSeed(slidePath, settings, options.dicomAttributesJson, threads, &seed, &why)) {
      if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);
      return fail(kDicomJobCannotOpen, why);  // names the file and the reason
    }
    // Taken by InitDcmWriter below; only a seed over 64 KiB is refused, and this one is short.
    (void)DcmSetUidSeed(seed.c_str());
  }

  // Every file the set may have: removed again when the slide fails.
  std::vector<std::string> setNames = {"1_map.dcm", "2.dcm"};
  // A folder the writer makes, or empties of what it held, is this job's to remove again when
  // the set fails; one that was there empty (a host's, perhaps with its own permissions) stays.
  platform::FileInfo before;
  const bool folderMade = !platform::pathInfo(outputFolder, &before, false) && errno == ENOENT;
  const bool folderOurs = folderMade || folderHoldsEntries(outputFolder);

  // The writer's result is not examined: InitDcmWriter returns 0 whether or not a set started;
  // a folder it did not take makes the first level file fail below.
  InitDcmWriter(outputFolder.c_str(), levelCount, tileSize, tileSize,
                static_cast<float>(header.scanScale));
  // The writer holds the set's folder open until its next set: it lets go when this job ends,
  // however it ends, so that nothing of the process keeps the folder (on Windows an open
  // folder cannot go, and a host could not remove or move the set).
  struct WriterRelease {
    ~WriterRelease() { InitDcmWriter(nullptr, 0, 0, 0, 0.0f); }
  } releaseWriter;
  // The folder the writer took, to know it again when the set fails.
  std::optional<platform::FileId> takenFolder;
  if (platform::FileInfo after; folderOurs && platform::pathInfo(outputFolder, &after, false) &&
                                after.kind == platform::Kind::kFolder)
    takenFolder = after.id;
  const auto removeSet = [&] {
    DcmAbandonLevelFiles();  // the partial files of level files not yet complete
    InitDcmWriter(nullptr, 0, 0, 0, 0.0f);  // the folder let go before it is removed
    removeSetFiles(outputFolder, setNames);
    if (takenFolder) removeEmptiedFolder(outputFolder, *takenFolder);
  };

  // The final name of each level's file: after the size rewrite it tells whether the file
  // reached the disk complete.
  std::vector<std::string> levelFiles;
  const auto failAndRemoveSet = [&](std::string reason) {
    removeSet();
    return closeAndFail(std::move(reason) + "; the set's files were removed");
  };
  // Why the set must not be completed although it could be: the batch was asked to stop, or the
  // slide changed under the job. "" when neither; sets the report's flag.
  const auto stopReason = [&]() -> std::string {
    if (batchStopRequested()) {
      report.interrupted = true;
      return "interrupted";
    }
    std::string change = slideChangeSince(slidePath, slideIdentity);
    if (!change.empty()) report.slideChanged = true;
    return change;
  };

  // An exception (out of memory) leaves through the batch's handler: the slide is closed and
  // the set's files removed on the way.
  struct OnUnwind {
    std::function<void()> run;
    ~OnUnwind() {
      if (std::uncaught_exceptions() > 0) run();
    }
  } onUnwind{[&] {
    removeSet();
    if (sdk.UnInitImageFileFunc) sdk.UnInitImageFileFunc(&slide);
  }};

  const std::vector<uint8_t> white(static_cast<size_t>(tileSize) * tileSize * 3, 0xFF);
  Frame blankFrame = encodeFrame(white.data(), tileSize);

  std::atomic<int64_t> repairedTiles{0};  // added to by the producers

  // Products and quotients in single precision, widened to double.
  const float mpp = header.micronsPerPixel;
  const float widthMm = static_cast<float>(header.width) * mpp / 1000.0f;
  const float heightMm = static_cast<float>(header.height) * mpp / 1000.0f;
  // Announced first, so that each level file is written with its final attributes and the size
  // rewrite completes it in place. Its result is not examined, like InitDcmWriter's.
  DcmAnnounceSizeData(widthMm, heightMm, header.width, header.height);

  // One set of producers for every level; each frame goes to its level file as it is made, so
  // memory holds only the frames of the window.
  const int producers = slideProducerCount(options.threads);
  OrderedProducers<MadeFrame> frames(
      producers, std::max(kMinFramesInFlight, kFramesInFlightPerProducer * producers),
      kProducerThreadName);

  float levelScale = static_cast<float>(header.scanScale);
  for (int32_t level = 1; level <= levelCount; ++level) {
    const PyramidLevel& size = levels[static_cast<size_t>(level - 1)];
    const int32_t width = size.width;
    const int32_t height = size.height;
    const int32_t cols = size.across;
    const int64_t frameCount = size.tiles();
    const std::string name =
        "downsample-" + std::to_string(level) + "-frames-0-" + std::to_string(frameCount);
    setNames.push_back(name + ".dcm");
    const auto writeFailed = [&](int error) {
      return failAndRemoveSet("the file of level " + std::to_string(level) + " (" +
                              std::to_string(frameCount) + " frames) could not be written in " +
                              outputFolder + ": " + writerErrorText(error));
    };
    // The writer's errors come through DcmLastError: errno is the writer's C runtime's.
    if (DcmBeginLevelFile(level, static_cast<int>(frameCount)) != 0)
      return writeFailed(DcmLastError());

    // Row-major order (a 64-bit index: row * cols passes 2^31 on the largest slides).
    const auto make = [&](int64_t index) {
      MadeFrame made;
      // A stopped run takes no more frames: the ones still claimed need not be fetched.
      if (batchStopRequested()) return made;
      const int32_t row = static_cast<int32_t>(index / cols);
      const int32_t x = static_cast<int32_t>(index % cols) * tileSize;
      const int32_t y = row * tileSize;
      TileRequest request;
      request.slide = slide;
      request.mode = kDicomMode;
      request.levelScale = levelScale;
      request.x = x;
      request.y = y;
      const SdkTileStream stream(request);  // SDK reads run on every producer at once
      try {
        if (stream.length() > 0) {
          if (passesThrough(stream.data(), stream.length(), tileSize, options.verifyTiles)) {
            made.frame = copyFrame(stream.data(), stream.length());
            made.kind = FrameKind::kFull;
          } else {
            const JpegSize expected{std::min(tileSize, width - x), std::min(tileSize, height - y)};
            bool repaired = false;
            made.frame = transcode(stream.data(), stream.length(), tileSize, expected, &repaired);
            if (repaired) repairedTiles.fetch_add(1, std::memory_order_relaxed);
            made.kind = FrameKind::kEdge;
          }
        } else if (blankFrame.length > 0) {
          made.frame.shared = blankFrame.bytes.get();
          made.frame.length = blankFrame.length;
          // Listed but unreadable: the white frame stands in for a damaged tile.
          if (stream.readFailed()) repairedTiles.fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const std::bad_alloc&) {
        made.frame = Frame{};  // the tile keeps an empty frame
      }
      made.missing = stream.length() <= 0 && !stream.readFailed();
      progressState.tilesDone.fetch_add(1, kRelaxed);
      return made;
    };
    int64_t edge = 0;
    int64_t full = 0;
    int64_t blank = 0;
    int64_t missing = 0;  // tiles the SDK gave no data for
    int writeError = 0;
    std::string stopped;  // why the run was stopped short of a failed write
    std::vector<const unsigned char*> pointers;
    std::vector<int> sizes;
    const auto take = [&](std::vector<MadeFrame>& made) {
      if (stopped = stopReason(); !stopped.empty()) return false;
      pointers.clear();
      sizes.clear();
      for (const MadeFrame& m : made) {
        pointers.push_back(m.frame.data());
        sizes.push_back(m.frame.length);
        if (m.kind == FrameKind::kFull)
          ++full;
        else if (m.kind == FrameKind::kEdge)
          ++edge;
        else
          ++blank;
        if (m.missing) ++missing;
      }
      if (DcmWriteFrames(pointers.data(), sizes.data(), static_cast<int>(made.size())) == 0)
        return true;
      writeError = DcmLastError();
      return false;
    };
    if (!frames.run(frameCount, make, take))
      return stopped.empty() ? writeFailed(writeError) : failAndRemoveSet(stopped);

    report.missingTiles += missing;
    emitMessage(std::to_string(edge) + " " + std::to_string(full) + " " + std::to_string(blank));
    levelScale *= 0.5f;

    if (DcmEndLevelFile() != 0) return writeFailed(DcmLastError());
    levelFiles.push_back(outputFolder + platform::pathSeparator() + name + ".dcm");
  }

  // Its result is always 0: each final name, present only once its file is complete, tells.
  DcmRewriteSizeData(widthMm, heightMm, header.width, header.height);
  report.repairedTiles = repairedTiles.load(std::memory_order_relaxed);
  // After the rewrite, so that the overview carries the physical size and the level index.
  // A slide without an image has no file for it; one whose image cannot be shown has none
  // either, and the report names the gap. The levels are complete anyway.
  const struct {
    GetLableInfoFn get;
    int kind;
    const char* what;  // as the slide SDK calls it, and the file
    const char* file;
  } associated[] = {{sdk.GetPriviewInfoFunc, -1, "macro", "overview"},
                    {sdk.GetLableInfoFunc, -2, "label", "label"}};
  for (const auto& image : associated) {
    // A de-identified set has neither: the macro, a photograph of the whole glass, shows the
    // label too.
    if (options.omitLabel) continue;
    std::string gap;
    if (!writeAssociatedImage(image.get, slide, image.kind, image.what, &gap)) {
      const int error = DcmLastError();
      return failAndRemoveSet(std::string("the ") + image.file + " file could not be written in " +
                              outputFolder + ": " + writerErrorText(error));
    }
    if (!gap.empty()) report.gaps.push_back(std::move(gap));
  }
  for (const std::string& path : levelFiles) {
    platform::FileInfo info;
    if (!platform::pathInfo(path, &info, false) || info.kind != platform::Kind::kFile ||
        info.size == 0)
      return failAndRemoveSet("the level file " + path + " could not be completed");
  }
  if (std::string stopped = stopReason(); !stopped.empty())
    return failAndRemoveSet(std::move(stopped));

  const bool closed = sdk.UnInitImageFileFunc != nullptr && sdk.UnInitImageFileFunc(&slide);
  listSet(outputFolder, report);
  if (!closed) {
    report.reason = "the slide SDK could not close the slide; the set is complete";
    return kDicomJobCannotClose;
  }
  progressState.finished.store(true, kRelaxed);
  return kDicomJobOk;
}

}  // namespace pyravert
