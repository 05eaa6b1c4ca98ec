#include "converter/pipeline/tiff_job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "converter/pipeline/batch_control.h"
#include "converter/pipeline/batch_log.h"
#include "converter/pipeline/block_pipeline.h"
#include "converter/pipeline/messages.h"
#include "converter/pipeline/progress_state.h"
#include "converter/pipeline/pyramid_levels.h"
#include "converter/pipeline/slide_identity.h"
#include "converter/pipeline/staged_output.h"
#include "converter/source/scopiora_binding.h"
#include "converter/source/slide_kind.h"
#include "converter/source/tile_fetch.h"
#include "converter/tiff/qptiff_standard.h"
#include "converter/tiff/strip_jpeg.h"
#include "converter/tiff/svs_standard.h"
#include "converter/tiff/tiff_writer.h"

namespace pyravert {
namespace {

// A fluorescence slide reporting more channels than this is refused: the count is not
// plausible for a scanner and would size the file without bound.
constexpr int kChannelLimit = 255;

// QPTIFF files say which slide they were made from, at which scale it was scanned, and when
// (the SDK gives no scan time, so the conversion time stands in).
std::unique_ptr<Standard> makeFlavour(int mode, const std::string& slidePath, int scanScale) {
  if (mode == 1 || mode == 2) return std::make_unique<SvsStandard>();
  std::unique_ptr<QptifStandard> qptiff;
  if (mode == 3) {
    qptiff = std::make_unique<BFQptifStandard>();
  } else {
    qptiff = std::make_unique<FLQptifStandard>(-1.0f);
  }
  QptiffSlideIdentity identity =
      DescribeQptiffSlide(slidePath, static_cast<int64_t>(std::time(nullptr)));
  identity.objective = scanScale;
  qptiff->SetSlideIdentity(std::move(identity));
  return qptiff;
}

// Closes the slide on the failure paths too, so a failed slide leaves no open handle.
void closeSlide(SlideHandle* slide) {
  if (const auto close = scopiora().UnInitImageFileFunc) close(slide);
}

using flavour_detail::AssociatedImage;
using flavour_detail::StripPixels;

// A picture of a level, made from its tiles as the SDK gives them (missing or unreadable ones
// white; a fluorescence slide's channels added in their colours, on black), each pixel the
// mean of the level's pixels it covers, at the size the job would ask the SDK for. The level
// is the smallest, so its tiles are few.
StripPixels pictureOfLevel(SlideHandle slide, int mode, const std::vector<ChannelInfo>& channels,
                           int32_t channelCount, float levelScale, int32_t width, int32_t height,
                           int32_t tileSize) {
  int tw = 0;
  int th = 0;
  thumbnailRequestSize(width, height, &tw, &th);
  StripPixels picture;
  picture.width = std::max(tw, 1);  // a side far below the other halves to nothing
  picture.height = std::max(th, 1);
  const size_t pixels = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
  std::vector<uint64_t> sums(pixels * 3, 0);
  std::vector<uint64_t> counts(pixels, 0);
  const bool fluorescence = mode == 4;
  const size_t tilePixels = static_cast<size_t>(tileSize) * static_cast<size_t>(tileSize);
  std::vector<uint32_t> rgb(tilePixels * 3);
  // Reads that are not tiles of the walk still count against the bound on fetches at once.
  const ProducerSlotLease lease;
  for (int32_t y = 0; y < height; y += tileSize) {
    for (int32_t x = 0; x < width; x += tileSize) {
      const int32_t validW = std::min(tileSize, width - x);
      const int32_t validH = std::min(tileSize, height - y);
      std::fill(rgb.begin(), rgb.end(), fluorescence ? 0u : 255u);
      for (int32_t c = 0; c < (fluorescence ? channelCount : 1); ++c) {
        TileRequest request;
        request.slide = slide;
        request.mode = mode;
        request.levelScale = levelScale;
        request.x = x;
        request.y = y;
        request.channels = channels.data();
        request.channelIndex = c;
        const SdkTileStream stream(request);
        if (stream.length() <= 0) continue;  // the fill stands in
        const ReencodedTile tile =
            decodeForReencode(stream.data(), stream.length(), JpegSize{validW, validH}, tileSize,
                              samplesForMode(mode));
        if (!fluorescence) {
          for (size_t i = 0; i < tilePixels * 3; ++i) rgb[i] = tile.pixels[i];
          continue;
        }
        const ChannelInfo& channel = channels[static_cast<size_t>(c)];
        const uint32_t colour[3] = {static_cast<uint32_t>(std::clamp(channel.red, 0, 255)),
                                    static_cast<uint32_t>(std::clamp(channel.green, 0, 255)),
                                    static_cast<uint32_t>(std::clamp(channel.blue, 0, 255))};
        for (size_t i = 0; i < tilePixels; ++i) {
          for (int s = 0; s < 3; ++s) rgb[i * 3 + s] += tile.pixels[i] * colour[s] / 255;
        }
      }
      for (int32_t py = 0; py < validH; ++py) {
        const int64_t row = static_cast<int64_t>(y + py) * picture.height / height;
        for (int32_t px = 0; px < validW; ++px) {
          const int64_t column = static_cast<int64_t>(x + px) * picture.width / width;
          const size_t at = static_cast<size_t>(row * picture.width + column);
          const size_t from = (static_cast<size_t>(py) * tileSize + px) * 3;
          for (int s = 0; s < 3; ++s) sums[at * 3 + s] += std::min<uint32_t>(rgb[from + s], 255);
          ++counts[at];
        }
      }
    }
  }
  picture.rgb.resize(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    for (int s = 0; s < 3; ++s) {
      picture.rgb[i * 3 + s] =
          static_cast<uint8_t>(counts[i] > 0 ? (sums[i * 3 + s] + counts[i] / 2) / counts[i] : 0);
    }
  }
  return picture;
}

// The thumbnail, which readers find by its place, the page after the first level (SVS readers
// take that page as the thumbnail whatever it is): the SDK's, or, when the SDK gives none or
// one the output cannot take, a picture of the smallest level in its place, so that the
// page order holds either way. Returns the gap to report, "" when there is none.
std::string writeThumbnail(Standard& flavour, FILE* file, SlideHandle slide,
                           const std::string& path, int mode, const SlideHeader& header,
                           const std::vector<ChannelInfo>& channels, int32_t channelCount) {
  int tw = 0;
  int th = 0;
  thumbnailRequestSize(header.width, header.height, &tw, &th);
  const int requestWidth = tw;
  const int requestHeight = th;
  unsigned char* data = nullptr;
  int length = 0;
  const ScopioraApi& sdk = scopiora();
  // The results are not examined: a missing thumbnail leaves no data and length 0.
  if (mode == 4) {
    if (sdk.GetThumnailImagePathFunc)
      sdk.GetThumnailImagePathFunc(path.c_str(), &data, &length, &tw, &th);
  } else if (sdk.GetThumnailImageFunc) {
    sdk.GetThumnailImageFunc(slide, &data, &length, &tw, &th);
  }
  // The minimum side is taken from the size asked for: a small slide has a small thumbnail.
  const AssociatedImage outcome =
      flavour.WriteThumbnail(file, requestWidth, requestHeight, data, length);
  if (outcome == AssociatedImage::kDecoded) return "";
  // The smallest level, at its scale (scanScale / 2^n).
  const std::vector<PyramidLevel> levels =
      pyramidLevels(header.width, header.height, header.tileSize);
  const PyramidLevel& smallest = levels.back();  // never empty: the job checked the header
  float scale = static_cast<float>(header.scanScale);
  for (size_t level = 1; level < levels.size(); ++level) scale *= 0.5f;
  flavour.WriteThumbnailImage(file, requestWidth, requestHeight,
                              pictureOfLevel(slide, mode, channels, channelCount, scale,
                                             smallest.width, smallest.height, header.tileSize));
  const std::string gap = flavour_detail::associatedImageGap("thumbnail", outcome);
  return gap.empty() ? "" : gap + "; made from the smallest level instead";
}

using AssociatedFn = bool (*)(SlideHandle, unsigned char**, int*, int*, int*);

// The label or macro, when the SDK gives one the output can take; one it cannot is left out
// (no page stands for it) and reported as a gap, while a slide without one simply has none.
void writeAssociated(AssociatedFn get, SlideHandle slide, Standard& flavour, FILE* file,
                     AssociatedImage (Standard::*slot)(FILE*, int32_t, int32_t, const uint8_t*,
                                                       int32_t),
                     const char* what, JobReport& report) {
  unsigned char* data = nullptr;
  int length = 0;
  int width = 0;
  int height = 0;
  if (get != nullptr) get(slide, &data, &length, &width, &height);  // no data: none given
  const AssociatedImage outcome = (flavour.*slot)(file, width, height, data, length);
  if (const std::string gap = flavour_detail::associatedImageGap(what, outcome); !gap.empty())
    report.gaps.push_back(gap + "; left out");
}

// The words for a failure of the TIFF writer on the output.
std::string describeWriterFailure(const TiffFailure& failure, const std::string& outputPath) {
  const char* step = failure.step != nullptr ? failure.step : "writing";
  return std::string(step) + " " + outputPath + ": " +
         (failure.errorNumber != 0 ? std::strerror(failure.errorNumber)
                                   : "no complete image to write");
}

}  // namespace

void thumbnailRequestSize(int width, int height, int* thumbWidth, int* thumbHeight) {
  int tw = width;
  int th = height;
  while (tw > 200 || th > 200) {
    tw /= 2;
    th /= 2;
  }
  *thumbWidth = tw;
  *thumbHeight = th;
}

int convertSlideToTiff(const char* slidePath, const char* outputPath, int mode) {
  return convertSlideToTiff(slidePath, outputPath, mode, JobOptions{}, nullptr);
}

int convertSlideToTiff(const char* slidePathArg, const char* outputPathArg, int mode,
                       const JobOptions& options, JobReport* reportArg) {
  const std::string slidePath = slidePathArg ? slidePathArg : "";
  const std::string outputPath = outputPathArg ? outputPathArg : "";
  const ScopioraApi& sdk = scopiora();
  JobReport unreported;
  JobReport& report = reportArg != nullptr ? *reportArg : unreported;

  progressState.finished.store(false, kRelaxed);
  batchLog << "1111111111111111" << std::endl;
  // Before the SDK opens it: a change from here on would mix two versions in the output.
  const SlideIdentity slideIdentity = slideIdentityOf(slidePath);

  SlideHandle slide = nullptr;
  if (sdk.InitImageFileFunc == nullptr || !sdk.InitImageFileFunc(&slide, slidePath.c_str())) {
    report.reason = "opening slide " + slidePath + ": " + slideOpenFailure();
    return kTiffJobCannotOpen;
  }

  batchLog << "222222222222222" << std::endl;
  int32_t channelCount = 1;
  std::vector<ChannelInfo> channels(kMaxChannels);

  SlideHeader header;
  if (sdk.GetHeaderInfoFunc == nullptr ||
      !sdk.GetHeaderInfoFunc(slide, &header.height, &header.width, &header.scanScale,
                             &header.reservedA, &header.reservedB, &header.micronsPerPixel,
                             &header.tileSize)) {
    closeSlide(&slide);
    report.reason = "reading the header of " + slidePath + ": the slide SDK gave none";
    return kTiffJobNoHeader;
  }
  batchLog << "333333333333333333" << std::endl;

  if (mode == 4) {
    const std::string valid = " (valid counts 1 to " + std::to_string(kChannelLimit) + ")";
    std::string refused;
    if (sdk.GetScanChannelCountFunc == nullptr ||
        !sdk.GetScanChannelCountFunc(&slide, &channelCount)) {
      refused = "the slide SDK gave none";
    } else if (channelCount < 0 || channelCount > kChannelLimit) {
      refused = "the slide declares " + std::to_string(channelCount) + " channels" + valid;
    }
    if (!refused.empty()) {
      closeSlide(&slide);
      report.reason = "reading the channel count of " + slidePath + ": " + refused;
      return kTiffJobNoChannelCount;
    }
    if (channelCount > kMaxChannels) channels.resize(static_cast<size_t>(channelCount));
    for (int32_t i = 0; i < channelCount; ++i) {
      char text[1024] = {};
      char name[1024] = {};
      int reserved = 0;
      ChannelInfo& channel = channels[static_cast<size_t>(i)];
      if (sdk.GetChannelInfoFunc) {
        // The result is not examined; a channel the SDK does not describe keeps empty values.
        sdk.GetChannelInfoFunc(&slide, i + 1, text, name, &reserved, &channel.red, &channel.green,
                               &channel.blue);
        name[sizeof(name) - 1] = '\0';
      }
      channel.name = name;
      channel.channelId = i + 1;
    }
  }

  const int32_t tileSize = header.tileSize;
  // Without a positive size and tile size the pyramid walk starts no producer while the
  // writer waits for blocks: refuse such a header before any thread starts.
  if (!usableSlideHeader(header)) {
    closeSlide(&slide);
    report.reason = "the header of " + slidePath + " gives " + std::to_string(header.width) +
                    " x " + std::to_string(header.height) + " pixels in tiles of " +
                    std::to_string(tileSize) + ": not a convertible size";
    return kTiffJobBadHeader;
  }

  // A slide of the other kind would convert to a blank image; it is refused instead.
  const std::string wrongKind = slideKindMismatch(slide, header, mode == 4);
  if (!wrongKind.empty()) {
    report.reason = wrongKind;
    closeSlide(&slide);
    return kTiffJobWrongKind;
  }
  // A fluorescence slide of no channel has nothing to convert: its output would hold no level,
  // yet look complete. (A brightfield slide, which the SDK gives no channel either, was named
  // for what it is just above.)
  if (mode == 4 && channelCount < 1) {
    closeSlide(&slide);
    report.reason = "reading the channel count of " + slidePath +
                    ": the slide declares no channel (valid counts 1 to " +
                    std::to_string(kChannelLimit) + ")";
    return kTiffJobNoChannelCount;
  }

  std::unique_ptr<Standard> flavour = makeFlavour(mode, slidePath, header.scanScale);

  // The levels every output has (pyramid_levels.h); the expected block count is exactly the
  // tiles the level walk below starts.
  const std::vector<PyramidLevel> levels = pyramidLevels(header.width, header.height, tileSize);
  const int64_t expected = pyramidTileCount(levels) * channelCount;
  if (expected > INT32_MAX) {
    closeSlide(&slide);
    report.reason =
        slidePath + " has " + std::to_string(expected) + " tiles: more than one file can count";
    return kTiffJobBadHeader;
  }
  progressState.tileCount.fetch_add(static_cast<int32_t>(expected), kRelaxed);

  // The file is opened before the writer thread starts, so that a file that cannot be
  // created leaves no writer waiting for blocks. It is written under a temporary name and
  // appears under outputPath only once complete.
  StagedOutput output;
  FILE* file = nullptr;
  if (output.create(outputPath, &report.reason)) {
    file = OpenTiffStream(output.file());
    if (file == nullptr)
      report.reason = "opening " + outputPath + ": " + std::strerror(errno != 0 ? errno : ENOMEM);
  }
  if (file == nullptr) {
    output.abandon();
    closeSlide(&slide);
    return kTiffJobOutputFailed;
  }
  // The writer thread counts the blocks without data; read after it has been joined.
  std::atomic<int64_t> missingTiles{0};
  try {
    startBlockWriter(
        [&missingTiles](everyBlock block) {
          if (block.hasData == 0) missingTiles.fetch_add(1, std::memory_order_relaxed);
          writeBlock(std::move(block));
        },
        static_cast<int32_t>(expected), options.threads);
  } catch (...) {
    // No writer thread to be had (none of the slide's threads started): the slide fails.
    CloseTiffFile(file);
    output.abandon();
    closeSlide(&slide);
    report.reason = "converting " + slidePath + ": no thread for the block writer";
    return kTiffJobOutputFailed;
  }

  TileRequest request;
  request.slide = slide;
  request.mode = mode;
  request.channels = channels.data();
  request.file = file;
  request.tileSize = tileSize;
  request.verifyTiles = options.verifyTiles;
  std::atomic<int64_t> repairedTiles{0};  // added to by the producers, read once they are done
  request.repairedTiles = &repairedTiles;
  const ChannelInfo* noChannel = nullptr;
  const bool passThrough = mode == 1 || mode == 2;

  int32_t width = header.width;
  int32_t height = header.height;
  float levelScale = static_cast<float>(header.scanScale);
  int32_t levelIndex = 0;
  bool thumbnailWritten = false;

  // Why the output must not be completed although it could be: the batch was asked to stop, or
  // the slide changed under the job. Sets the report's reason; false when neither.
  auto mustStop = [&] {
    if (batchStopRequested()) {
      report.interrupted = true;
      report.reason = "interrupted";
      return true;
    }
    if (std::string change = slideChangeSince(slidePath, slideIdentity); !change.empty()) {
      report.slideChanged = true;
      report.reason = std::move(change) + "; nothing was written under " + outputPath;
      return true;
    }
    return false;
  };

  // A level of a large slide takes seconds to minutes: once the output cannot complete any
  // more (a write failed, or the temporary file or its folder went), or must not, the walk
  // stops.
  auto outputLost = [&] {
    if (mustStop()) return true;
    TiffFailure failure;
    if (TiffFileFailure(file, &failure)) {
      report.reason = describeWriterFailure(failure, outputPath);
      return true;
    }
    if (!output.inPlace()) {
      report.reason = "writing " + outputPath + ": its temporary file or folder was removed";
      return true;
    }
    return false;
  };

  // false when the output was lost before all of the level's directories were started.
  auto writeImages = [&](LevelVariant variant) {
    for (int32_t c = 0; c < channelCount; ++c) {
      if (outputLost()) return false;
      const int32_t directoryIndex = levelIndex * channelCount + c + (thumbnailWritten ? 1 : 0);
      const ChannelInfo* channel = mode == 4 ? &channels[static_cast<size_t>(c)] : noChannel;
      if (passThrough && variant == LevelVariant::kMainLevel) {
        // The level stores the SDK's tiles as they come; the tiles the writer encodes itself
        // (edges, blank) must share their chroma subsampling, or readers that take one
        // subsampling per directory cannot decode them. Set on the directory under
        // construction, which the flavour then completes.
        {
          // The probe reads SDK tiles while the previous level's producers may still fetch:
          // it takes a producer slot, so no more tiles than slots are fetched at once.
          const ProducerSlotLease lease;
          request.subsampling = probeTileSubsampling(slide, levelScale, width, height, tileSize);
        }
        SetTiffField(file, tifftag::kJpegSubsampling, request.subsampling);
      }
      flavour->WriteLevel(file, width, height, tileSize, levelScale, header.micronsPerPixel,
                          directoryIndex, channel);
      request.levelScale = levelScale;
      request.levelWidth = width;
      request.levelHeight = height;
      request.channelIndex = c;
      request.directoryIndex = directoryIndex;
      if (!produceLevelTiles(request, width, height, variant, outputLost)) return false;
    }
    return true;
  };

  // The thumbnail follows the first level, whether that is a main level or the only one.
  auto thumbnailAfterFirstLevel = [&] {
    if (thumbnailWritten) return;
    thumbnailWritten = true;
    const std::string gap =
        writeThumbnail(*flavour, file, slide, slidePath, mode, header, channels, channelCount);
    if (!gap.empty()) report.gaps.push_back(gap);
  };

  // Nothing may leave the walk while the writer thread waits for blocks: a failure (out of
  // memory) stops the slide, and the writer ends with the blocks already started.
  bool walked = true;
  try {
    bool lost = false;
    for (const PyramidLevel& level : levels) {
      width = level.width;
      height = level.height;
      if (!level.last)  // the last level is not traced
        batchLog << "  (" << width << "," << height << "," << levelIndex << "," << levelScale
                 << ")  ";
      if (!writeImages(level.last ? LevelVariant::kLastLevel : LevelVariant::kMainLevel)) {
        lost = true;
        break;
      }
      thumbnailAfterFirstLevel();
      levelScale *= 0.5f;
      ++levelIndex;
    }
    if (lost) {
      walked = false;
      productionAbandoned.store(true, std::memory_order_release);
    }
  } catch (const std::bad_alloc&) {
    walked = false;
    report.reason = "converting " + slidePath + ": out of memory";
    productionAbandoned.store(true, std::memory_order_release);
  } catch (...) {
    walked = false;
    report.reason = "converting " + slidePath + ": the level walk failed";
    productionAbandoned.store(true, std::memory_order_release);
  }

  productionFinished.store(true, std::memory_order_release);
  awaitBlockWriter();  // the writer has handled every block; every producer has ended
  {
    std::lock_guard<std::mutex> lock(blockQueueLock);
    blockQueue.clear();  // keeps its storage for the next slide
  }
  report.repairedTiles = repairedTiles.load(std::memory_order_relaxed);

  report.missingTiles += missingTiles.load(std::memory_order_relaxed);

  if (!walked) {
    CloseTiffFile(file);  // the file is incomplete whatever its close reports
    output.abandon();
    closeSlide(&slide);
    return kTiffJobOutputFailed;
  }

  emitMessage("存图完");

  // A de-identified output leaves out every image that shows the label: the label and the
  // macro, a photograph of the whole glass, label included. The thumbnail, made from the
  // tissue, stays; the other directories keep their order.
  const bool showsLabel = !options.omitLabel;
  const auto writeMacro = [&] {
    if (showsLabel)
      writeAssociated(sdk.GetPriviewInfoFunc, slide, *flavour, file, &Standard::WriteMacro,
                      "macro", report);
  };
  const auto writeLabel = [&] {
    if (showsLabel)
      writeAssociated(sdk.GetLableInfoFunc, slide, *flavour, file, &Standard::WriteLabel, "label",
                      report);
  };
  if (mode == 3 || mode == 4) {
    writeMacro();
    writeLabel();
  } else {
    writeLabel();
    writeMacro();
  }

  TiffFailure failure;
  bool fileComplete = CloseTiffFile(file, nullptr, &failure) == 0;
  if (!fileComplete) report.reason = describeWriterFailure(failure, outputPath);
  int64_t bytes = 0;
  // Nothing is left under either name when the file is not complete, nor when the slide
  // changed or the batch was stopped while the last images were written.
  if (fileComplete && mustStop()) fileComplete = false;
  if (fileComplete) fileComplete = output.commit(&report.reason, &bytes);
  output.abandon();
  if (fileComplete) {
    report.outputs.push_back(outputPath);
    report.bytesWritten += bytes;
  }

  const bool closed = sdk.UnInitImageFileFunc != nullptr && sdk.UnInitImageFileFunc(&slide);
  if (!fileComplete) return kTiffJobOutputFailed;
  if (!closed) {
    report.reason =
        "closing slide " + slidePath + ": the slide SDK refused (the output is complete)";
    return kTiffJobCannotClose;
  }
  progressState.finished.store(true, kRelaxed);
  return kTiffJobOk;
}

}  // namespace pyravert
