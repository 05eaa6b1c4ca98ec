// The report page: one self-contained HTML file (styles, chart and thumbnails inline; nothing
// fetched) with the batch's summary, a chart of seconds per slide against its size, and a row
// per slide with a thumbnail of each output read back from the output file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/pyravert/report.h"
#include "tools/pyravert/report_thumbnail.h"

namespace pyravert::report {

struct PageOutcome {
  std::vector<std::string> unreadable;  // "OUTPUT: why" for each thumbnail that failed
};

// Text for HTML content and attribute values: & < > " ' as entities.
std::string HtmlEscape(std::string_view text);

// The pictures of one slide's row, one per output (a DICOM set is one output).
struct OutputPicture {
  std::string label;  // the file, or the set's folder with its file count
  int64_t bytes = 0;
  Thumbnail thumbnail;
};

// The page for the report, given each slide's pictures (same order as report.slides).
std::string RenderReportPage(const Report& report,
                             const std::vector<std::vector<OutputPicture>>& pictures);

// Reads every output's thumbnail and writes the page to FILE (temporary name beside it, then
// renamed into place). False with *problem when the page cannot be written.
bool WriteReportPage(const Report& report, const std::string& file, PageOutcome* outcome,
                     std::string* problem);

}  // namespace pyravert::report
