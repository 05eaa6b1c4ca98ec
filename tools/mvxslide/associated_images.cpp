// Label and macro pictures for made slides: a printed label with a bar code and a square code,
// and a photo-like overview of the glass slide.
#include <algorithm>
#include <cstdint>

#include "scopiora/jpeg_codec.h"
#include "tools/mvxslide/commands.h"

namespace mvxslide {
namespace {

// Draws the label and the macro as packed RGB buffers and compresses them into a slide's image
// slots. The label comes first because the macro copies it onto its left end, beside a slide area
// that the caller has scaled to the size computed here. All the drawing goes through clipped
// rectangles, and their pattern comes from a hash of a seed and an index, so equal inputs give
// equal pictures. No state is kept between calls.
std::uint32_t mix(std::uint64_t seed, std::uint32_t i) {
  std::uint64_t h = seed * 0x9e3779b97f4a7c15ull + i * 0xbf58476d1ce4e5b9ull;
  h ^= h >> 31;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 29;
  return static_cast<std::uint32_t>(h);
}

void fill(AssociatedImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
          std::uint32_t h, unsigned char r, unsigned char g, unsigned char b) {
  // Clips at the right and bottom edges only, so a rectangle that starts outside the image draws
  // nothing.
  for (std::uint32_t y = y0; y < std::min(image.height, y0 + h); ++y)
    for (std::uint32_t x = x0; x < std::min(image.width, x0 + w); ++x) {
      unsigned char* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
}

}  // namespace

void macroAreaSize(std::uint32_t width, std::uint32_t height, std::uint32_t& areaWidth,
                   std::uint32_t& areaHeight) {
  constexpr double kBoxWidth = 640, kBoxHeight = 280;
  // The tighter side sets one scale for both, which keeps the aspect ratio: 1280 x 280 gives
  // min(0.5, 1) = 0.5, so 640 x 140. Small slides are enlarged.
  const double scale = std::min(kBoxWidth / width, kBoxHeight / height);
  // Truncation can reach 0 for a very long, thin slide, so the lower bound keeps at least one
  // pixel.
  areaWidth = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(width * scale), 1, 640);
  areaHeight = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(height * scale), 1, 280);
}

AssociatedImage makeLabel(std::uint64_t seed, const std::string& text) {
  AssociatedImage label{kLabelEdge, kLabelEdge, {}};
  label.rgb.assign(static_cast<std::size_t>(kLabelEdge) * kLabelEdge * 3, 250);
  std::uint64_t key = seed;
  // Folds the text into the seed byte by byte, so another text gives another pattern.
  for (unsigned char c : text) key = key * 131 + c;
  fill(label, 0, 0, kLabelEdge, 6, 30, 30, 30);  // border
  fill(label, 0, kLabelEdge - 6, kLabelEdge, 6, 30, 30, 30);
  fill(label, 0, 0, 6, kLabelEdge, 30, 30, 30);
  fill(label, kLabelEdge - 6, 0, 6, kLabelEdge, 30, 30, 30);
  // Bar code: bars of 1 to 3 units of width 3.
  std::uint32_t x = 24;
  for (std::uint32_t i = 0; x < kLabelEdge - 30; ++i) {
    // Even steps are black bars and odd ones gaps, each 3, 6 or 9 pixels wide. Indices here stay
    // below 1000, apart from those of the square code (1000 to 1255) and the strokes (from 5000),
    // so no draw is reused.
    const std::uint32_t bar = (mix(key, i) % 3 + 1) * 3;
    if (i % 2 == 0) fill(label, x, 24, bar, 100, 0, 0, 0);
    x += bar;
  }
  // A 16 x 16 square code.
  for (std::uint32_t j = 0; j < 16; ++j)
    for (std::uint32_t i = 0; i < 16; ++i)
      if (i == 0 || j == 15 || (mix(key, 1000 + j * 16 + i) & 1))
        fill(label, 24 + i * 10, 146 + j * 10, 10, 10, 0, 0, 0);
  // Hand-written-looking strokes next to it.
  for (std::uint32_t line = 0; line < 4; ++line)
    for (std::uint32_t k = 0; k < 9; ++k)
      if (mix(key, 5000 + line * 9 + k) % 4 != 0)
        fill(label, 200 + k * 11, 150 + line * 36, 8, 14, 20, 30, 120);
  return label;
}

AssociatedImage makeMacro(const AssociatedImage& label, const AssociatedImage& area) {
  AssociatedImage macro{kMacroWidth, kMacroHeight, {}};
  macro.rgb.resize(static_cast<std::size_t>(kMacroWidth) * kMacroHeight * 3);
  for (std::uint32_t y = 0; y < kMacroHeight; ++y)
    for (std::uint32_t x = 0; x < kMacroWidth; ++x) {
      unsigned char* p = &macro.rgb[(static_cast<std::size_t>(y) * kMacroWidth + x) * 3];
      // Glass over a dark stage, a little brighter towards the middle.
      const int glow = static_cast<int>(12 - std::abs(static_cast<int>(y) - 160) / 14);
      // The glow runs from 1 at the top and bottom rows to 12 at row 160, so no channel passes
      // 222.
      p[0] = static_cast<unsigned char>(196 + glow);
      p[1] = static_cast<unsigned char>(204 + glow);
      p[2] = static_cast<unsigned char>(210 + glow);
    }
  for (std::uint32_t y = 0; y < std::min(label.height, kMacroHeight); ++y)
    for (std::uint32_t x = 0; x < std::min(label.width, kMacroWidth); ++x)
      std::copy_n(&label.rgb[(static_cast<std::size_t>(y) * label.width + x) * 3], 3,
                  &macro.rgb[(static_cast<std::size_t>(y) * kMacroWidth + x) * 3]);
  // Centres the area in a 640 x 280 box at (340, 20): 560 x 100 lands at (380, 110). Limiting the
  // size before subtracting stops unsigned wrap-around; a larger area is cropped, not scaled.
  const std::uint32_t left = 340 + (640 - std::min(area.width, 640u)) / 2;
  const std::uint32_t top = 20 + (280 - std::min(area.height, 280u)) / 2;
  for (std::uint32_t y = 0; y < std::min(area.height, 280u); ++y)
    for (std::uint32_t x = 0; x < std::min(area.width, 640u); ++x)
      std::copy_n(&area.rgb[(static_cast<std::size_t>(y) * area.width + x) * 3], 3,
                  &macro.rgb[(static_cast<std::size_t>(top + y) * kMacroWidth + left + x) * 3]);
  return macro;
}

bool writeAssociated(scopiora::SlideWriter& writer, scopiora::ImageSlot slot,
                     const AssociatedImage& image, std::string& error) {
  scopiora::JpegEncoder encoder;
  std::vector<unsigned char> jpeg;
  // Failures here name the slot, while a failed write leaves its message to the writer.
  if (!encoder.valid() ||
      !encoder.encode(image.rgb.data(), static_cast<int>(image.width),
                      static_cast<int>(image.height), 3, TJSAMP_444, 90, jpeg)) {
    error = std::string("cannot encode the ") + scopiora::imageSlotName(slot);
    return false;
  }
  return writer.writeImage(slot, image.width, image.height, jpeg.data(), jpeg.size(), error);
}

}  // namespace mvxslide
