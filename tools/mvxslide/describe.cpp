// mvxslide info: what a slide file holds, read through the format library.
#include <cmath>
#include <sstream>

#include "scopiora/mvx_format.h"
#include "tools/mvxslide/slide_maker.h"

namespace mvxslide {

// Builds a text report on one slide file from its layout, its tile entries and its associated
// image records, without decoding any picture. The only failure is a file that does not open; the
// open call is handed the error string, and the text stays untouched. Otherwise the report is
// gathered in a local stream and handed over in one piece at the end.
bool describeSlide(const std::string& path, std::string* text, std::string* error) {
  const auto file = scopiora::MvxFile::open(path, error);
  if (!file) return false;
  const scopiora::SlideLayout& layout = file->layout();
  std::ostringstream out;
  out << "file: " << path << " (" << file->fileSize() << " bytes)\n";
  out << "format: " << (layout.fluorescence ? "MVXF (fluorescence)" : "MVX (brightfield)")
      << ", version " << scopiora::kVersion << "\n";
  out << "size: " << layout.width << " x " << layout.height << " pixels\n";
  out << "tile size: " << layout.tileSize << "\n";
  out << "scan scale: " << layout.scanScale << "\n";
  out << "microns per pixel: " << layout.micronsPerPixel << "\n";
  const std::uint32_t planes = layout.planes();
  out << "levels: " << file->levels().size() << "\n";
  for (std::size_t l = 0; l < file->levels().size(); ++l) {
    const scopiora::LevelGeometry& g = file->levels()[l];
    std::uint64_t missing = 0;
    std::uint64_t bytes = 0;
    for (std::uint32_t r = 0; r < g.rows; ++r)
      for (std::uint32_t c = 0; c < g.columns; ++c)
        for (std::uint32_t p = 0; p < planes; ++p) {
          // Entries exist per plane, so a fluorescence level of 10 tiles and 3 channels has 30 of
          // them, and the missing count can exceed the tile count printed beside it.
          const scopiora::TileEntry e = file->tile(l, c, r, p);
          if (e.length == 0) ++missing;
          bytes += e.length;
        }
    const std::uint64_t tiles = std::uint64_t{g.columns} * g.rows;
    // Each level halves the scale: 40 at level 0 becomes 2.5 at level 4. The level number is made
    // signed before it is negated, since negating the unsigned index would wrap.
    out << "  level " << l << ": " << g.width << " x " << g.height << ", scale "
        << std::ldexp(static_cast<double>(layout.scanScale), -static_cast<int>(l)) << ", "
        << g.columns << " x " << g.rows << " = " << tiles << " tiles";
    if (layout.fluorescence) out << " x " << planes << " channels";
    out << ", " << missing << " missing, " << bytes << " bytes\n";
  }
  if (layout.fluorescence) {
    out << "channels: " << layout.channels.size() << "\n";
    for (std::size_t c = 0; c < layout.channels.size(); ++c) {
      const scopiora::ChannelRecord& ch = layout.channels[c];
      out << "  " << c + 1 << ": " << ch.name << " (" << ch.red << ", " << ch.green << ", "
          << ch.blue << ")\n";
    }
  }
  out << "associated images:\n";
  // Walks every kind by its number, so an absent picture still gets a line.
  for (int k = 0; k < scopiora::kAssociatedCount; ++k) {
    const auto kind = static_cast<scopiora::Associated>(k);
    const scopiora::AssociatedImage& image = file->associated(kind);
    out << "  " << scopiora::associatedName(kind) << ": ";
    if (image.length == 0)
      out << "absent\n";
    else
      out << image.width << " x " << image.height << ", " << image.length << " bytes JPEG\n";
  }
  *text = out.str();
  return true;
}

}  // namespace mvxslide
