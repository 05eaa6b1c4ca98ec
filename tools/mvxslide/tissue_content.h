// Deterministic tissue-like content for synthetic slides.
//
// The content is a function of position on the glass: value-noise octaves with cell sizes
// given in micrometres (as base pixels of 0.25 um), so a slide scanned at a coarser resolution
// shows the same tissue in fewer pixels. An image whose pixels each cover fx x fy base pixels (a
// pyramid level, the thumbnail, the macro's slide area) renders the same content at its own scale:
// an octave whose cells would be smaller than two of its pixels is replaced by its mean, as
// downsampling would average it away. Every pixel gets a little grain, so that JPEG tiles of tissue
// have realistic sizes at every level.
//
// Thread safety: the render functions are const and may run from many threads at once, each
// with its own Scratch.
#pragma once

#include <cstdint>
#include <vector>

namespace mvxslide {

struct Scratch {
  std::vector<float> lattice, rows, tissue, stroma, density, nuclei, texture, channel;
};

class TissueContent {
 public:
  TissueContent(std::uint64_t seed, std::uint32_t channelCount, float micronsPerPixel);

  // Region [x0, x0 + w) x [y0, y0 + h) of the image, packed RGB.
  void renderRgb(double fx, double fy, long long x0, long long y0, int w, int h, unsigned char* out,
                 Scratch& scratch) const;

  // The same region as one packed grey image per channel (out[c] for channel c).
  void renderChannels(double fx, double fy, long long x0, long long y0, int w, int h,
                      unsigned char* const* out, Scratch& scratch) const;

  struct Octave {
    double cell;  // base pixels
    float weight;
  };

 private:
  struct Region {
    double fx, fy;
    long long x0, y0;
    int w, h;
  };
  // field = sum over octaves of weight * value noise in [0, 1]; an octave too fine for the
  // region's scale adds weight * 0.5 instead. Returns false when any octave was too fine.
  bool noise(const Octave* list, int count, std::uint32_t seed, const Region& region,
             std::vector<float>& field, Scratch& scratch) const;
  // Tissue mask, stroma, nucleus coverage and texture of the region into scratch.
  void commonFields(const Region& region, Scratch& scratch) const;

  double pixelScale_;  // 0.25 um units per base pixel
  std::uint32_t seed_;
  std::uint32_t channelCount_;
  float coverageMean_;  // mean nucleus coverage, used where nuclei are too small to render
};

}  // namespace mvxslide
