// The report page: one self-contained HTML file (styles, chart and thumbnails inline; nothing
// fetched) with the batch's summary, a chart of seconds per slide against its size, and a row
// per slide with a thumbnail of each output read back from the output file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/pyravert/report.h"

namespace pyravert::report {

// The page's mark, among its first bytes: PageTargetAllowed lets the page replace only a file
// that carries it.
inline constexpr std::string_view kPageMark =
    R"(<meta name="generator" content="pyravert report">)";

struct PageOutcome {
  std::vector<std::string> unreadable;  // "OUTPUT: why" for each thumbnail that failed
};

// Text for HTML content and attribute values: & < > " ' as entities.
std::string HtmlEscape(std::string_view text);

// Text from outside (names, paths, reasons) for the page: cli::printable, then HtmlEscape, so
// the page is valid UTF-8 whatever bytes a name holds.
std::string PageText(std::string_view text);

// The page for the report, with the pictures its rows hold.
std::string RenderReportPage(const Report& report);

// Writes the page to FILE the safe way (platform::PublishedFile): a temporary file in FILE's
// folder, made new and never through a link, written, synced, renamed onto FILE, the folder
// synced. The caller has checked FILE (PageTargetAllowed). False with *problem when the page
// cannot be written (no temporary file is left); *outcome lists the thumbnails that could not
// be read.
bool WriteReportPage(const Report& report, const std::string& file, PageOutcome* outcome,
                     std::string* problem);

}  // namespace pyravert::report
