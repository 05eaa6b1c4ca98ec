// A scriptable slide SDK for the job tests: the twelve entry points over a slide that exists
// only in memory, with switchable results and counters of what the caller did. Built as a
// libScopiora.so of its own, next to the test executable that loads it.
#pragma once

extern "C" {

struct FakeSlideConfig {
  int width = 1000;
  int height = 600;
  int scanScale = 40;
  float micronsPerPixel = 0.25f;
  int tileSize = 256;
  int channelCount = 3;
  int subsampling = 1;        // TJSAMP of the colour tiles (1: 4:2:2)
  bool openResult = true;
  bool headerResult = true;
  bool channelCountResult = true;
  bool closeResult = true;
  int missingEvery = 0;       // every n-th tile (row-major per level) has no data; 0: none
  int fetchDelayMicros = 0;   // time each fetch takes, to let fetches overlap
  int hugeHeaderTile = -1;    // this tile (row-major index, every level) claims 60000 x 60000
  int labelWidth = 300, labelHeight = 200;
  // Called at the start of every tile fetch, on the fetching thread, with the fetch's number
  // (from 1), so that a test can change the world while the job runs.
  void (*onFetch)(int fetchNumber) = nullptr;
  int macroWidth = 600, macroHeight = 200;
  bool colourTiles = true;    // false: GetImageStreamFunc delivers nothing, as for fluorescence
  // Bytes the SDK gives as the thumbnail, macro or label instead of a solid JPEG, when not
  // null: any bytes a test wants (a stream that does not decode, a 1 x 1 image). The caller
  // keeps them alive while the job runs. A macro or label of width 0 is one the slide lacks:
  // the call answers false with no data, as the SDK does.
  const unsigned char* thumbnailBytes = nullptr;
  int thumbnailLength = 0;
  const unsigned char* macroBytes = nullptr;
  int macroLength = 0;
  const unsigned char* labelBytes = nullptr;
  int labelLength = 0;
};

struct FakeStats {
  int fetches = 0;
  int maxConcurrentFetches = 0;
  int deletes = 0;
  int nullDeletes = 0;
  int opens = 0;
  int closes = 0;
  int thumbnailRequestWidth = 0;
  int thumbnailRequestHeight = 0;
  int thumbnailByPath = 0;
};

using FakeConfigureFn = void (*)(const FakeSlideConfig*);
using FakeStatsFn = void (*)(FakeStats*);

// The colour (RGB) or grey value of a tile: distinct per level, position and channel, so a
// tile stored in the wrong place shows.
inline void fakeTileColour(int level, int column, int row, int channel, unsigned char rgb[3]) {
  rgb[0] = static_cast<unsigned char>((column * 37 + level * 80 + channel * 20) % 200 + 30);
  rgb[1] = static_cast<unsigned char>((row * 53 + level * 30) % 200 + 30);
  rgb[2] = static_cast<unsigned char>((column * 11 + row * 29 + channel * 60) % 200 + 30);
}
}
