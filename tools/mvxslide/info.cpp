// `mvxslide info`: what a slide file holds, read through the format library.
#include <cstdio>

#include "tools/mvxslide/commands.h"

namespace mvxslide {

// Prints the whole report to stdout and returns 0. If open() yields no file, the reason it left in
// error goes to stderr and the result is 1, so a script reading stdout gets no partial report.
int runInfo(const std::string& path) {
  std::string error;
  const auto file = scopiora::SlideFile::open(path, error);
  if (!file) {
    std::fprintf(stderr, "mvxslide: cannot read %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  const scopiora::SlideDescription& d = file->description();
  const bool fluorescence = d.kind == scopiora::SlideKind::fluorescence;
  std::printf("%s\n", path.c_str());
  std::printf("  format      %s, version %u, %llu bytes\n",
              fluorescence ? "MVXF (fluorescence)" : "MVX (brightfield)", scopiora::kVersion,
              static_cast<unsigned long long>(file->fileSize()));
  std::printf("  size        %u x %u pixels, tiles %u x %u\n", d.width, d.height, d.tileSize,
              d.tileSize);
  std::printf("  scan scale  %dx, %g um/pixel\n", d.scanScale,
              static_cast<double>(d.micronsPerPixel));
  std::printf("  levels      %zu\n", file->levels().size());
  // Each level halves the scale of the one before, so a scan scale of 40 prints as 40, 20, 10, 5,
  // 2.5. A double is needed because an integer would drop the half.
  double scale = d.scanScale;
  for (std::size_t n = 0; n < file->levels().size(); ++n, scale *= 0.5) {
    const scopiora::Level& level = file->levels()[n];
    // Widened before multiplying, so that columns times rows is computed in 64 bits.
    const std::uint64_t positions = static_cast<std::uint64_t>(level.columns) * level.rows;
    std::uint64_t missing = 0, bytes = 0;
    // A level's entries lie in one run from firstEntry, with one entry per position and plane. A
    // level of 3 x 2 tiles with 4 channels therefore covers 24 entries.
    for (std::uint64_t i = 0; i < positions * file->planes(); ++i) {
      const auto& entry = file->entry(level.firstEntry + i);
      // Zero length marks an absent tile. For fluorescence this counts single channel entries,
      // which is why the total printed beside it is positions times planes.
      if (entry.length == 0) ++missing;
      bytes += entry.length;
    }
    if (fluorescence)
      std::printf(
          "    %zu  %u x %u at %gx: %u x %u = %llu tiles x %u channels, %llu of %llu missing, "
          "%llu bytes\n",
          n, level.width, level.height, scale, level.columns, level.rows,
          static_cast<unsigned long long>(positions), file->planes(),
          static_cast<unsigned long long>(missing),
          static_cast<unsigned long long>(positions * file->planes()),
          static_cast<unsigned long long>(bytes));
    else
      std::printf("    %zu  %u x %u at %gx: %u x %u = %llu tiles, %llu missing, %llu bytes\n", n,
                  level.width, level.height, scale, level.columns, level.rows,
                  static_cast<unsigned long long>(positions),
                  static_cast<unsigned long long>(missing), static_cast<unsigned long long>(bytes));
  }
  if (fluorescence) {
    std::printf("  channels    %zu\n", d.channels.size());
    for (std::size_t c = 0; c < d.channels.size(); ++c)
      std::printf("    %zu  %s (%d,%d,%d)\n", c + 1, d.channels[c].name.c_str(), d.channels[c].red,
                  d.channels[c].green, d.channels[c].blue);
  }
  for (int slot = 0; slot < scopiora::kImageSlots; ++slot) {
    const auto s = static_cast<scopiora::ImageSlot>(slot);
    const scopiora::ImageRecord& image = file->imageRecord(s);
    // As with tiles, a zero length means that nothing is stored in this slot.
    if (image.length == 0)
      std::printf("  %-11s none\n", scopiora::imageSlotName(s));
    else
      std::printf("  %-11s %u x %u, %llu bytes of JPEG\n", scopiora::imageSlotName(s), image.width,
                  image.height, static_cast<unsigned long long>(image.length));
  }
  return 0;
}

}  // namespace mvxslide
