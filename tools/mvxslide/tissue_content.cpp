/*
 * Computes tissue-like pictures from a seed, for any rectangle at any scale. The two render
 * methods describe the rectangle as a Region, let commonFields fill the caller's Scratch with
 * noise fields, and then mix these fields pixel by pixel into stain colours or grey channels. The
 * noise is hashed from absolute lattice positions, so tiles rendered apart join without seams and
 * the levels of a slide show the same structures. The render methods are const and keep their
 * working data in Scratch, so threads can share one object if each brings its own Scratch.
 */
#include "tools/mvxslide/tissue_content.h"

#include <algorithm>
#include <cmath>

namespace mvxslide {
namespace {

// Turns a lattice point and a seed into 32 well-mixed bits. The arithmetic wraps modulo 2^32, and
// any change to it changes the picture of every seed.
std::uint32_t hash3(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

// Maps to [0, 1). Dropping the low 8 bits leaves 24, which a float holds exactly, so the result
// cannot round up to 1.
float unit(std::uint32_t h) { return static_cast<float>(h >> 8) * (1.0f / 16777216.0f); }

float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

float smoothstep(float a, float b, float v) {
  const float t = std::clamp((v - a) / (b - a), 0.0f, 1.0f);
  return smooth(t);
}

// Adds a half and then truncates, so 10.4 gives 10 and 10.6 gives 11; the clamp keeps grain from
// pushing a value outside the byte.
unsigned char toByte(float v) {
  return static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// Octaves of each field, cell sizes in base pixels (0.25 um pixels: nuclei of 3 to 5 um).
constexpr TissueContent::Octave kTissue[] = {{6000, 0.55f}, {2500, 0.3f}, {1100, 0.15f}};
// The weights of each list add up to 1. This keeps a field within 0 to 1, the range that the
// thresholds and the 0.5 midpoints further down rely on.
constexpr TissueContent::Octave kStroma[] = {{300, 0.6f}, {90, 0.4f}};
constexpr TissueContent::Octave kDensity[] = {{220, 1.0f}};
constexpr TissueContent::Octave kNuclei[] = {{14, 1.0f}};
constexpr TissueContent::Octave kTexture[] = {{5, 0.6f}, {2.5, 0.4f}};

// Noise below 0.70 gives no nucleus and above 0.80 a full one; density then scales the result
// between 0.35 and 1.
float coverage(float nucleus, float density) {
  return smoothstep(0.70f, 0.80f, nucleus) * (0.35f + 0.65f * density);
}

}  // namespace

// pixelScale_ converts to the 0.25 um pixels in which the octaves are given, so 0.5 um per pixel
// gives 2. The seed is folded from 64 to 32 bits so that both halves count.
TissueContent::TissueContent(std::uint64_t seed, std::uint32_t channelCount, float micronsPerPixel)
    : pixelScale_(static_cast<double>(micronsPerPixel) / 0.25),
      seed_(static_cast<std::uint32_t>(seed ^ (seed >> 32))),
      channelCount_(channelCount),
      coverageMean_(0) {
  // The nucleus octave's mean coverage, measured once over a base-level patch.
  Scratch scratch;
  // At scale 1 the 14-pixel cells are wide enough for real noise, and the patch spans about 36
  // cells each way. The seed constant is the one commonFields uses for nuclei, so the mean belongs
  // to the same field.
  const Region region{1.0, 1.0, 0, 0, 512, 512};
  std::vector<float> field;
  noise(kNuclei, 1, seed_ ^ 0x4e55u, region, field, scratch);
  double sum = 0;
  for (float v : field) sum += smoothstep(0.70f, 0.80f, v);
  coverageMean_ = static_cast<float>(sum / static_cast<double>(field.size()));
}

// Sums octaves of smoothed lattice noise into field, overwriting what it held. Returns false if
// any octave was too fine for this scale and was replaced by its average.
bool TissueContent::noise(const Octave* list, int count, std::uint32_t seed, const Region& r,
                          std::vector<float>& field, Scratch& s) const {
  const std::size_t pixels = static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h);
  field.assign(pixels, 0.0f);
  bool complete = true;
  for (int o = 0; o < count; ++o) {
    const Octave& octave = list[o];
    const std::uint32_t octaveSeed = hash3(seed, static_cast<std::uint32_t>(o), 0x9e37u);
    const double cx = octave.cell / r.fx, cy = octave.cell / r.fy;  // cell in image pixels
    // Cells narrower than two image pixels would flicker from pixel to pixel, so the octave adds
    // its mean instead. A cell of 14 is kept at 4 base pixels per image pixel (3.5 wide) and
    // averaged at 8 (1.75 wide).
    if (cx < 2.0 || cy < 2.0) {
      for (float& v : field) v += octave.weight * 0.5f;
      complete = false;
      continue;
    }
    // Lattice cells under the region, one more on each far side for interpolation.
    const long long gx0 = static_cast<long long>(std::floor((r.x0 + 0.5) / cx));
    const long long gy0 = static_cast<long long>(std::floor((r.y0 + 0.5) / cy));
    // Uses the centre of the last pixel, plus one lattice point. With 14-pixel cells and a region
    // from 0 to 256, 255.5 / 14 lies in cell 18, so gx1 is 19 and gw is 20. This is what keeps
    // column[i] + 1 and the bottom row in range.
    const long long gx1 = static_cast<long long>(std::floor((r.x0 + r.w - 0.5) / cx)) + 1;
    const long long gy1 = static_cast<long long>(std::floor((r.y0 + r.h - 0.5) / cy)) + 1;
    const std::size_t gw = static_cast<std::size_t>(gx1 - gx0 + 1);
    const std::size_t gh = static_cast<std::size_t>(gy1 - gy0 + 1);
    // Each lattice row interpolated across the region's columns.
    s.rows.resize(gh * static_cast<std::size_t>(r.w));
    s.lattice.resize(gw);
    std::vector<int> column(static_cast<std::size_t>(r.w));
    std::vector<float> wx(static_cast<std::size_t>(r.w));
    for (int i = 0; i < r.w; ++i) {
      const double u = (static_cast<double>(r.x0 + i) + 0.5) / cx;
      const double fl = std::floor(u);
      column[i] = static_cast<int>(static_cast<long long>(fl) - gx0);
      wx[i] = smooth(static_cast<float>(u - fl));
    }
    // Interpolating across first, once per lattice row, leaves one blend of two rows for each
    // image row below, which is cheap when cells span many pixels.
    for (std::size_t k = 0; k < gh; ++k) {
      const auto gy = static_cast<std::uint32_t>(gy0 + static_cast<long long>(k));
      for (std::size_t g = 0; g < gw; ++g)
        s.lattice[g] = unit(
            hash3(static_cast<std::uint32_t>(gx0 + static_cast<long long>(g)), gy, octaveSeed));
      float* row = s.rows.data() + k * static_cast<std::size_t>(r.w);
      for (int i = 0; i < r.w; ++i) {
        const float a = s.lattice[column[i]], b = s.lattice[column[i] + 1];
        row[i] = a + (b - a) * wx[i];
      }
    }
    for (int j = 0; j < r.h; ++j) {
      const double v = (static_cast<double>(r.y0 + j) + 0.5) / cy;
      const double fl = std::floor(v);
      const std::size_t k = static_cast<std::size_t>(static_cast<long long>(fl) - gy0);
      // The octave's weight is folded into both factors, so that w0 + wy equals the weight and the
      // inner loop needs no further multiplication.
      const float wy = smooth(static_cast<float>(v - fl)) * octave.weight;
      const float w0 = octave.weight - wy;
      const float* top = s.rows.data() + k * static_cast<std::size_t>(r.w);
      const float* bottom = top + r.w;
      float* out = field.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(r.w);
      for (int i = 0; i < r.w; ++i) out[i] += top[i] * w0 + bottom[i] * wy;
    }
  }
  return complete;
}

// Fills the fields shared by both renderers. Each has its own seed constant, so the patterns are
// unrelated. Density must be computed before nuclei, whose coverage reads it.
void TissueContent::commonFields(const Region& r, Scratch& s) const {
  noise(kTissue, 3, seed_ ^ 0x7155u, r, s.tissue, s);
  // Sharpens the noise into a mask: 0 below 0.44, 1 above 0.52, with a soft edge between.
  for (float& v : s.tissue) v = smoothstep(0.44f, 0.52f, v);
  noise(kStroma, 2, seed_ ^ 0x5752u, r, s.stroma, s);
  noise(kDensity, 1, seed_ ^ 0xde45u, r, s.density, s);
  if (noise(kNuclei, 1, seed_ ^ 0x4e55u, r, s.nuclei, s)) {
    for (std::size_t i = 0; i < s.nuclei.size(); ++i)
      s.nuclei[i] = coverage(s.nuclei[i], s.density[i]);
  } else {
    // When nuclei are too small to draw, their mean coverage takes their place, still scaled by
    // density. Zoomed-out levels thus keep about the same overall darkness as the detailed ones.
    for (std::size_t i = 0; i < s.nuclei.size(); ++i)
      s.nuclei[i] = coverageMean_ * (0.35f + 0.65f * s.density[i]);
  }
  noise(kTexture, 2, seed_ ^ 0x7e87u, r, s.texture, s);
}

namespace {

// Grain: one value in [-1, 1) per image pixel, different for each scale.
float grain(long long x, long long y, std::uint32_t scaleSeed) {
  return unit(hash3(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), scaleSeed)) *
             2.0f -
         1.0f;
}

// Scales are told apart in steps of 1/1024: 1.0 becomes 1024 and 2.0 becomes 2048, so their grain
// differs.
std::uint32_t scaleSeed(std::uint32_t seed, double fx, double fy) {
  return hash3(seed, static_cast<std::uint32_t>(fx * 1024.0),
               static_cast<std::uint32_t>(fy * 1024.0));
}

}  // namespace

void TissueContent::renderRgb(double fx, double fy, long long x0, long long y0, int w, int h,
                              unsigned char* out, Scratch& s) const {
  // Only the scale factors are converted; x0 and y0 stay in image pixels, because noise() divides
  // the cell sizes by the scale instead of multiplying coordinates.
  const Region r{fx * pixelScale_, fy * pixelScale_, x0, y0, w, h};
  commonFields(r, s);
  const std::uint32_t g = scaleSeed(seed_, fx, fy);
  constexpr float background[3] = {244, 242, 246};
  constexpr float eosin[3] = {234, 150, 192};
  constexpr float haematoxylin[3] = {88, 52, 146};
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const std::size_t p =
          static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i);
      const float tissue = s.tissue[p];
      const float stroma = s.stroma[p];
      // Pale gaps in the stroma (fat, lumen) and darker, denser bands.
      const float gap = smoothstep(0.36f, 0.30f, stroma);
      // Runs from 0.64 at stroma 0 to 1.0 at stroma 1, so lower values give the darker eosin.
      const float shade = 0.82f + 0.36f * (stroma - 0.5f);
      const float nucleus = s.nuclei[p];
      const float texture = (s.texture[p] - 0.5f) * 46.0f;
      const float noise = grain(x0 + i, y0 + j, g);
      for (int k = 0; k < 3; ++k) {
        // The order matters: gaps fade the eosin towards the background, nuclei are laid over
        // that, and the tissue mask comes last, so where tissue is 0 just background and weak
        // grain remain. Grain grows from 2 levels off the tissue to 9 inside it.
        float cell = eosin[k] * shade + texture;
        cell += (background[k] - cell) * gap;
        cell += (haematoxylin[k] + texture * 0.5f - cell) * nucleus;
        const float v = background[k] + (cell - background[k]) * tissue;
        out[p * 3 + static_cast<std::size_t>(k)] = toByte(v + noise * (2.0f + 7.0f * tissue));
      }
    }
  }
}

// out must hold channelCount_ pointers, each to w * h bytes. The common fields are computed once
// and shared by all channels, so the stains line up with each other.
void TissueContent::renderChannels(double fx, double fy, long long x0, long long y0, int w, int h,
                                   unsigned char* const* out, Scratch& s) const {
  const Region r{fx * pixelScale_, fy * pixelScale_, x0, y0, w, h};
  commonFields(r, s);
  const std::uint32_t g = scaleSeed(seed_, fx, fy);
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::uint32_t c = 0; c < channelCount_; ++c) {
    const std::uint32_t channelGrain = hash3(g, c, 0x6c61u);
    unsigned char* dst = out[c];
    if (c == 0) {  // a nuclear stain
      for (std::size_t p = 0; p < pixels; ++p) {
        // A full nucleus in tissue with texture at 0.5 gives 8 + 215 = 223; off the tissue the
        // floor of 8 remains.
        const float v = 8.0f + s.tissue[p] * (s.nuclei[p] * 215.0f + (s.texture[p] - 0.5f) * 30.0f);
        const long long x = x0 + static_cast<long long>(p % static_cast<std::size_t>(w));
        const long long y = y0 + static_cast<long long>(p / static_cast<std::size_t>(w));
        dst[p] = toByte(v + grain(x, y, channelGrain) * (2.0f + 5.0f * s.tissue[p]));
      }
      continue;
    }
    // Other stains: structures of their own, in the tissue and outside the nuclei.
    const Octave own[] = {{160, 0.5f}, {40, 0.3f}, {8, 0.2f}};
    // The channel number enters the seed, so each stain has its own pattern. The result goes to
    // s.channel, which leaves the common fields intact for the next channel.
    noise(own, 3, hash3(seed_, c, 0xc4a7u), r, s.channel, s);
    for (std::size_t p = 0; p < pixels; ++p) {
      // Inside a full nucleus the signal drops to 30 percent, which keeps these stains mostly
      // around the nuclei.
      const float signal = smoothstep(0.35f, 0.75f, s.channel[p]) * (1.0f - 0.7f * s.nuclei[p]);
      const float v =
          8.0f + s.tissue[p] * (25.0f + 170.0f * signal + (s.texture[p] - 0.5f) * 24.0f);
      const long long x = x0 + static_cast<long long>(p % static_cast<std::size_t>(w));
      const long long y = y0 + static_cast<long long>(p / static_cast<std::size_t>(w));
      dst[p] = toByte(v + grain(x, y, channelGrain) * (2.0f + 5.0f * s.tissue[p]));
    }
  }
}

}  // namespace mvxslide
