/*
 * Turns a Report into one HTML string and puts that string on disk. RenderReportPage builds the
 * page in reading order and calls helpers that each return a fragment: madeBy for versions and
 * times, chart for the SVG, row for one slide's table line. The helpers share no changing state;
 * what ties them together is the set of class names that kStyle styles. Names, paths and reasons
 * from the report pass through PageText before they reach the markup. WriteReportPage renders the
 * whole page in memory first and only then opens the folder, so disk work starts with the bytes
 * complete.
 */
#include "tools/pyravert/report_page.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/published_file.h"

namespace pyravert::report {
namespace {

namespace fs = std::filesystem;

// Three bytes become four characters, so the reserved (n + 2) / 3 * 4 is the exact final length: 4
// bytes give 8 characters. A short last group reads its absent bytes as zero and writes '=' in
// their places. An empty vector gives an empty string.
std::string base64(const std::vector<unsigned char>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t a = bytes[i];
    const uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const uint32_t triple = a << 16 | b << 8 | c;
    // The shift binds tighter than the mask, so each line takes six bits, highest first. The bytes
    // 77, 97, 110 give the indexes 19, 22, 5 and 46, which spell "TWFu".
    out += kAlphabet[triple >> 18 & 63];
    out += kAlphabet[triple >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[triple >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[triple & 63] : '=';
  }
  return out;
}

// The limits are tested in rising order, so each branch sees only what the ones before left over.
// 0.25 gives "250 ms", 75 gives "1 min 15 s" and 3725 gives "1 h 02 min", where the odd seconds
// are dropped.
std::string secondsText(double seconds) {
  char text[32];
  if (seconds < 1)
    std::snprintf(text, sizeof text, "%d ms", static_cast<int>(seconds * 1000 + 0.5));
  else if (seconds < 60)
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(seconds) / 60,
                  static_cast<int>(seconds) % 60);
  else
    std::snprintf(text, sizeof text, "%d h %02d min", static_cast<int>(seconds) / 3600,
                  static_cast<int>(seconds) / 60 % 60);
  return text;
}

// A slide's time: under a millisecond is said so, not rounded down to nothing.
std::string slideTimeText(int64_t milliseconds) {
  // This is finished HTML with the less-than sign already an entity, so row inserts the result as
  // it stands; escaping it again would show the entity's letters.
  if (milliseconds <= 0) return "&lt; 1 ms";
  return secondsText(static_cast<double>(milliseconds) / 1000);
}

// A fixed count of decimals keeps SVG coordinates short and uniform. The precision is passed as
// the int argument ahead of the value.
std::string number(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// At most about limit bytes, cut before a UTF-8 sequence, with an ellipsis; the point's title
// keeps the whole name.
std::string shortened(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // Three bytes are held back for the ellipsis, which takes three in UTF-8, so a 41-byte name with
  // a limit of 40 keeps at most 37 of its own. The limit must be at least 3, or the unsigned
  // subtraction wraps; chart passes 40.
  size_t cut = limit - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026";
}

// %g drops trailing zeros, so axis marks read 0.5 or 25 and not 0.500000.
std::string tick(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Four significant digits whatever the scale: 0.263312 becomes "0.2633" and 20 stays "20".
std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// What the outputs say of the slide: size, pixel size, magnification; a set's patient and
// accession number. Empty when they say nothing.
std::string factsHtml(const SlideFacts& f) {
  std::vector<std::string> parts;
  // Zero or less counts as unknown. The size needs both sides, since one alone says nothing
  // useful.
  if (f.width > 0 && f.height > 0)
    parts.push_back("<span class=\"dimensions\">" + std::to_string(f.width) + " &times; " +
                    std::to_string(f.height) + " px</span>");
  if (f.micronsPerPixel > 0)
    parts.push_back("<span class=\"mpp\">" + shortNumber(f.micronsPerPixel) +
                    " &micro;m/px</span>");
  if (f.magnification > 0)
    parts.push_back("<span class=\"magnification\">" + shortNumber(f.magnification) +
                    "&times;</span>");
  std::string html;
  if (!parts.empty()) {
    html += "<div class=\"facts\">";
    // The separator goes before each part but the first, so a single fact stands without a dot.
    // This is why the parts are gathered before they are joined.
    for (size_t i = 0; i < parts.size(); ++i) html += (i ? " &middot; " : "") + parts[i];
    html += "</div>";
  }
  // f.read tells a set whose header was read and names nobody from a set that could not be read.
  // The first gets the sentence below, the second gets no patient line.
  if (f.dicom && f.read) {
    if (f.patientName.empty() && f.patientId.empty() && f.accessionNumber.empty()) {
      html += "<div class=\"facts\">No patient or accession number given</div>";
    } else {
      // An empty value becomes a dash, so a field that is blank beside filled ones is seen to be
      // blank. Only the value is escaped; the dash is already an entity.
      const auto shown = [](const char* cls, const std::string& value) {
        return std::string("<span class=\"") + cls + "\">" +
               (value.empty() ? std::string("&mdash;") : PageText(value)) + "</span>";
      };
      html += "<div class=\"facts\">Patient " + shown("patient-name", f.patientName) + ", ID " +
              shown("patient-id", f.patientId) + "</div><div class=\"facts\">Accession " +
              shown("accession", f.accessionNumber) + "</div>";
    }
  }
  return html;
}

// Words for the table cell. A status not listed here, "not-converted" among them, falls through to
// the last line.
const char* statusWord(const std::string& status) {
  if (status == "converted") return "Converted";
  if (status == "repaired") return "Repaired";
  if (status == "failed") return "Failed";
  if (status == "skipped") return "Skipped";
  if (status == "incomplete") return "Incomplete";
  return "Not converted";
}

// The status the slide's entry gave: an incomplete slide ran as its entry says.
const std::string& ranAs(const SlideRow& row) {
  // Returns a reference into the row, so the row must outlive the result. A row marked
  // "incomplete" whose entry says "repaired" is charted and timed as repaired.
  return row.status == "incomplete" ? row.entryStatus : row.status;
}

// Seconds against the slide's size, one point per slide that ran. A slide whose seconds per
// megabyte exceed three times the batch's median is drawn red and named.
std::string chart(const Report& report) {
  // One dot of the chart. The row pointer leads into report.slides, which stays unchanged while
  // the chart is drawn.
  struct Point {
    double megabytes, seconds;
    const SlideRow* row;
  };
  std::vector<Point> points;
  // Rows that were skipped or not converted have no conversion time to plot. Sizes are in decimal
  // megabytes, so 250,000,000 bytes are 250.
  for (const SlideRow& row : report.slides)
    if (ranAs(row) != "not-converted" && ranAs(row) != "skipped")
      points.push_back({static_cast<double>(row.bytesIn) / 1e6,
                        static_cast<double>(row.milliseconds) / 1000, &row});
  if (points.empty()) return "<p class=\"note\">No slide has run yet: nothing to chart.</p>\n";
  // A failed slide often stops early: it is drawn, but does not set or join the norm.
  auto converted = [](const Point& p) { return ranAs(*p.row) != "failed" && p.megabytes > 0; };
  // The rates are seconds per megabyte. The converted test also demands a size above zero, which
  // keeps the division here and the one in the outlier test defined.
  std::vector<double> rates;
  for (const Point& p : points)
    if (converted(p)) rates.push_back(p.seconds / p.megabytes);
  // The median stays 0 when no slide qualifies, and that switches the outlier test off further
  // down.
  double median = 0;
  if (!rates.empty()) {
    std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2),
                     rates.end());
    // nth_element puts in place only the element asked for, which is cheaper than a full sort.
    // With an even count this is the upper of the two middle values: rates 1, 2, 3, 10 give 3.
    median = rates[rates.size() / 2];
  }
  double maxX = 0, maxY = 0;
  for (const Point& p : points)
    maxX = std::max(maxX, p.megabytes), maxY = std::max(maxY, p.seconds);
  // Round the axes up to 1, 2 or 5 times a power of ten.
  auto roundUp = [](double value) {
    // An axis whose largest value is zero gets the length 1, so px and py never divide by zero.
    if (value <= 0) return 1.0;
    // The power of ten at or below the value is the base for the steps. For 37 it is 10, and 10
    // and 20 are too small, so the axis ends at 50; for 70 it ends at 100.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
      if (value <= step * power) return step * power;
    // By arithmetic the step of 10 always suffices; this return covers a rounding error in log10
    // or pow.
    return 10 * power;
  };
  maxX = roundUp(maxX);
  maxY = roundUp(maxY);
  // The plot's rectangle inside the 640 by 300 view box. The margins around it hold the tick texts
  // and the axis titles, so the view box and these four change together.
  constexpr double kLeft = 56, kRight = 620, kTop = 16, kBottom = 260;
  auto px = [&](double x) { return kLeft + x / maxX * (kRight - kLeft); };
  // SVG counts y downwards, so the value is subtracted from the bottom edge: zero seconds lands at
  // 260 and maxY at 16.
  auto py = [&](double y) { return kBottom - y / maxY * (kBottom - kTop); };
  std::string svg =
      "<svg class=\"chart\" viewBox=\"0 0 640 300\" role=\"img\" "
      "aria-label=\"Seconds per slide against the slide's size\">\n";
  // Five marks split each axis into quarters, so a maximum of 50 is marked 0, 12.5, 25, 37.5 and
  // 50. Lines are drawn for the seconds only; the size axis gets texts alone.
  for (int i = 0; i <= 4; ++i) {
    const double x = maxX * i / 4, y = maxY * i / 4;
    svg += "<line class=\"grid\" x1=\"" + number(kLeft, 1) + "\" x2=\"" + number(kRight, 1) +
           "\" y1=\"" + number(py(y), 1) + "\" y2=\"" + number(py(y), 1) + "\"/>";
    svg += "<text class=\"tick\" x=\"" + number(kLeft - 6, 1) + "\" y=\"" + number(py(y) + 4, 1) +
           "\" text-anchor=\"end\">" + tick(y) + "</text>";
    svg += "<text class=\"tick\" x=\"" + number(px(x), 1) + "\" y=\"" + number(kBottom + 16, 1) +
           "\" text-anchor=\"middle\">" + tick(x) + "</text>\n";
  }
  svg += "<text class=\"axis\" x=\"" + number((kLeft + kRight) / 2, 1) +
         "\" y=\"296\" text-anchor=\"middle\">slide size (MB)</text>";
  // The title turns about its own anchor point, (14, 138), where 138 is the middle of 16 and 260.
  // Both coordinates are repeated in the rotation for that reason.
  svg += "<text class=\"axis\" x=\"14\" y=\"" + number((kTop + kBottom) / 2, 1) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " + number((kTop + kBottom) / 2, 1) +
         ")\">seconds</text>\n";
  for (const Point& p : points) {
    // The comparison is strict and by rate, not by plain time: with a median of 0.02 seconds per
    // megabyte, a 500 MB slide stands out only above 30 seconds. A failed slide never passes the
    // converted test, so no dot is both an outlier and failed.
    const bool outlier = median > 0 && converted(p) && p.seconds / p.megabytes > 3 * median;
    const bool failed = ranAs(*p.row) == "failed";
    svg += std::string("<circle class=\"") + (outlier ? "point outlier" : "point") +
           (failed ? " failed" : "") + "\" cx=\"" + number(px(p.megabytes), 1) + "\" cy=\"" +
           number(py(p.seconds), 1) + "\" r=\"5\"><title>" + PageText(p.row->name) + ": " +
           number(p.seconds, 1) + " s, " + number(p.megabytes, 1) + " MB</title></circle>\n";
    // The name is made printable, then shortened, then escaped. Shortening after escaping could
    // cut an entity in half.
    if (outlier)
      svg += "<text class=\"label\" x=\"" + number(px(p.megabytes) + 8, 1) + "\" y=\"" +
             number(py(p.seconds) + 4, 1) + "\">" +
             HtmlEscape(shortened(cli::printable(p.row->name), 40)) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

// The selectors repeat the class names written by row, chart, factsHtml, madeBy and
// RenderReportPage, and the status ones are "status-" plus the status string, so a renamed status
// needs its rule renamed too. On narrow screens the table header is hidden, and each cell shows
// its data-label text in its place.
constexpr const char* kStyle = R"(
:root { color-scheme: light; --line: #d8dbe0; --muted: #5b6370; --bad: #b42318; --warn: #a15c00;
  --good: #1f7a3a; }
* { box-sizing: border-box; }
body { font: 15px/1.45 "DejaVu Sans", system-ui, sans-serif; margin: 0 auto; padding: 16px;
  max-width: 1280px; color: #1c2026; background: #fff; }
h1 { font-size: 1.5em; margin: 0 0 4px; } h2 { font-size: 1.15em; margin: 24px 0 8px; }
.paths, .note { color: var(--muted); overflow-wrap: anywhere; }
.summary { display: grid; grid-template-columns: repeat(auto-fill, minmax(150px, 1fr)); gap: 8px;
  margin: 12px 0; padding: 0; list-style: none; }
.summary li { border: 1px solid var(--line); border-radius: 6px; padding: 8px 10px; }
.summary strong { display: block; font-size: 1.35em; }
.summary .bad strong { color: var(--bad); }
.problems { border-left: 4px solid var(--bad); padding: 4px 12px; overflow-wrap: anywhere; }
svg.chart { width: 100%; max-width: 720px; height: auto; display: block; }
svg .grid { stroke: #eceef1; } svg .tick, svg .axis, svg .label { font-size: 13px; fill: var(--muted); }
svg .point { fill: #2f6fb0; fill-opacity: .75; } svg .point.failed { fill: var(--warn); }
svg .point.outlier { fill: var(--bad); } svg .label { fill: var(--bad); }
table.slides { width: 100%; border-collapse: collapse; table-layout: fixed; }
.slides th, .slides td { border-bottom: 1px solid var(--line); padding: 8px 6px; text-align: left;
  vertical-align: top; overflow-wrap: anywhere; word-break: break-word; }
.slides th { font-size: .85em; color: var(--muted); font-weight: 600; }
.slides col.name { width: 18%; } .slides col.about { width: 15%; } .slides col.status { width: 10%; }
.slides col.time { width: 7%; } .slides col.tiles { width: 9%; } .slides col.outputs { width: 41%; }
.status-failed .status, .reason { color: var(--bad); } .status-repaired .status { color: var(--warn); }
.status-converted .status { color: var(--good); } .status-not-converted .status { color: var(--muted); }
.output { display: flex; gap: 10px; align-items: flex-start; margin: 0 0 8px; }
.output img { max-width: min(240px, 45vw); height: auto; border: 1px solid var(--line);
  background: #f4f5f7; flex: none; }
.output .file { min-width: 0; overflow-wrap: anywhere; }
.output .what { color: var(--muted); font-size: .85em; }
.facts { font-size: .9em; margin: 0 0 4px; }
.made { color: var(--muted); margin: 0 0 8px; }
.cli { font-weight: 600; margin: 8px 0; }
.runs { color: var(--muted); font-size: .85em; padding-left: 18px; overflow-wrap: anywhere; }
.unreadable, .notwhole { color: var(--bad); font-weight: 600; border: 1px dashed var(--bad);
  padding: 6px; max-width: 240px; flex: none; }
.status-incomplete .status { color: var(--bad); }
@media (max-width: 720px) {
  body { padding: 10px; }
  table.slides, .slides tbody, .slides tr, .slides td { display: block; width: 100%; }
  .slides thead, .slides colgroup { display: none; }
  .slides tr { border: 1px solid var(--line); border-radius: 6px; margin: 0 0 12px; padding: 4px 8px; }
  .slides td { border: 0; padding: 4px 0; }
  .slides td[data-label]::before { content: attr(data-label) ": "; color: var(--muted);
    font-size: .85em; }
  .output { flex-direction: column; }
}
)";

// Which pyravert made the outputs and when the batch ran: one line, then a line per results
// file when there are several.
std::string madeBy(const Report& report) {
  // With no results file read there is nothing to say, and the paragraph is left out entirely.
  if (report.runs.empty()) return "";
  std::vector<std::string> versions;
  std::string first, last;
  bool ended = true;
  for (const RunInfo& run : report.runs) {
    // Versions are kept once each, in the order they are first met. An empty version is kept too
    // and is worded below.
    if (std::find(versions.begin(), versions.end(), run.pyravert) == versions.end())
      versions.push_back(run.pyravert);
    // Stamps are compared as strings, which gives time order only while they share one format with
    // the largest unit first.
    if (!run.started.empty() && (first.empty() || run.started < first)) first = run.started;
    // One run without an end stamp makes the whole batch count as not ended, even when other runs
    // have set last.
    if (run.ended.empty())
      ended = false;
    else if (run.ended > last)
      last = run.ended;
  }
  std::string html = "<p class=\"made\">Converted by <span class=\"version\">";
  for (size_t i = 0; i < versions.size(); ++i)
    html += (i ? ", " : "") + std::string("pyravert ") +
            (versions[i].empty() ? "(version not recorded)" : PageText(versions[i]));
  html += "</span>";
  if (!first.empty())
    html += ", run <time class=\"started\" datetime=\"" + PageText(first) + "\">" +
            PageText(first) + "</time>";
  if (ended && !last.empty())
    html += " to <time class=\"ended\" datetime=\"" + PageText(last) + "\">" + PageText(last) +
            "</time>";
  else if (!first.empty())
    html += ", not ended";
  html += " (UTC)</p>\n";
  // A single run is fully told by the line above; the list is needed only to tell several apart.
  if (report.runs.size() > 1) {
    html += "<ul class=\"runs\">";
    for (const RunInfo& run : report.runs)
      html += "<li>" + PageText(fs::path(run.file).filename().string()) + ": pyravert " +
              PageText(run.pyravert) + ", " + PageText(run.started) + " to " +
              (run.ended.empty() ? std::string("not ended") : PageText(run.ended)) + "</li>";
    html += "</ul>\n";
  }
  return html;
}

// Writes six cells, in the order of the colgroup and the header in RenderReportPage. A column
// added here must be added there, and its width in kStyle.
std::string row(const SlideRow& slide) {
  std::string html = "<tr class=\"slide status-" + HtmlEscape(slide.status) + "\" data-slide=\"" +
                     PageText(slide.name) + "\">";
  html += "<td class=\"name\">" + PageText(slide.name) + "</td>";
  html += "<td class=\"about\" data-label=\"Slide\">" + factsHtml(slide.facts) + "</td>";
  html += "<td class=\"status\" data-label=\"Status\">" + std::string(statusWord(slide.status));
  // A failure shows its reason line even when the reason is empty, since the code still tells
  // something. A skip shows it only when it has a reason.
  if (slide.status == "failed" || (slide.status == "skipped" && !slide.reason.empty()))
    html += "<div class=\"reason\">" + PageText(slide.reason) + " (code " +
            std::to_string(slide.code) + ")</div>";
  if (slide.status == "incomplete")
    html += "<div class=\"reason\">its entry says " + PageText(slide.entryStatus) +
            ", but an output is not whole</div>";
  html += "</td>";
  // Time and tiles go by how the slide ran, not by the status shown. An incomplete slide whose
  // entry says converted therefore keeps its time and its counts.
  const std::string& ran = ranAs(slide);
  // A skip converts nothing: its entry's time is not the slide's conversion.
  html += "<td class=\"time\" data-label=\"Time\">" +
          (ran == "not-converted" ? std::string()
           : ran == "skipped"     ? std::string("&mdash;")
                                  : slideTimeText(slide.milliseconds)) +
          "</td>";
  html += "<td class=\"tiles\" data-label=\"Tiles\">";
  // These two have no finished conversion whose tiles could be counted, so a dash stands in place
  // of zeros.
  if (ran == "not-converted" || ran == "failed")
    html += "&mdash;";
  else
    html += std::to_string(slide.missingTiles) + " missing, " +
            std::to_string(slide.repairedTiles) + " repaired";
  html += "</td><td class=\"outputs\">";
  // checks and outputs are parallel lists: entry i of one speaks of entry i of the other. The loop
  // stops at the shorter, because the body reads both.
  for (size_t i = 0; i < slide.checks.size() && i < slide.outputs.size(); ++i) {
    const OutputState& check = slide.checks[i];
    if (check.problem.empty()) continue;
    html +=
        "<div class=\"output\"><div class=\"notwhole\">Not complete: " + PageText(check.problem) +
        "</div><div class=\"file\">" + PageText(check.shown) + "<br>" +
        BytesText(slide.outputs[i].bytes) + " listed</div></div>";
  }
  // Each picture gives either an image or the reason there is none. The image is a data: address,
  // the one image source that the page's policy allows.
  for (const OutputPicture& picture : slide.pictures) {
    html += "<div class=\"output\">";
    if (picture.thumbnail.readable)
      html += "<img src=\"data:image/jpeg;base64," + base64(picture.thumbnail.jpeg) +
              "\" width=\"" + std::to_string(picture.thumbnail.width) + "\" height=\"" +
              std::to_string(picture.thumbnail.height) + "\" alt=\"" +
              PageText("thumbnail of " + picture.label) + "\">";
    else
      html +=
          "<div class=\"unreadable\">Thumbnail could not be read: the output is not "
          "readable (" +
          PageText(picture.thumbnail.problem) + ")</div>";
    html += "<div class=\"file\">" + PageText(picture.label) + "<br>" + BytesText(picture.bytes);
    if (picture.thumbnail.readable)
      html += "<div class=\"what\">" + PageText(picture.thumbnail.what) + "</div>";
    html += "</div></div>";
  }
  html += "</td></tr>\n";
  return html;
}

}  // namespace

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again. Bytes of multi-byte UTF-8 characters never equal one of these five and go through
// unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escaping comes last, so no later step can bring a markup character back in.
std::string PageText(std::string_view text) { return HtmlEscape(cli::printable(text)); }

std::string RenderReportPage(const Report& report) {
  const Totals& t = report.totals;
  // The mark stands ahead of the title, the styles and all text from the report, so its place near
  // the start does not depend on what the report holds.
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n" +
                     std::string(kPageMark) +
                     "\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                     // Nothing on the page comes from elsewhere; the policy makes that a promise.
                     "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                     "img-src data:; style-src 'unsafe-inline'\">\n"
                     "<title>Pyravert batch report</title>\n<style>" +
                     std::string(kStyle) + "</style></head>\n<body>\n<h1>Batch report</h1>\n";
  html += "<p class=\"paths\">" + PageText(report.source) + " &rarr; " +
          PageText(report.destination) + "</p>\n";
  html += madeBy(report);
  html += "<p class=\"cli\">" + HtmlEscape(SummaryText(report));
  // These two counts are added only when they are not zero, so a batch that ran through shows the
  // summary line alone.
  if (t.incomplete > 0) html += "; " + std::to_string(t.incomplete) + " incomplete";
  if (t.notConverted > 0) html += "; " + std::to_string(t.notConverted) + " not yet converted";
  html += "</p>\n";
  // A negative wallMilliseconds means that no elapsed time is known. The sum of the slides' own
  // times takes its place, and the label further down says so.
  const double seconds = report.wallMilliseconds >= 0
                             ? static_cast<double>(report.wallMilliseconds) / 1000
                             : static_cast<double>(t.milliseconds) / 1000;
  // Puts value and label into the markup unescaped, so callers pass text that is ready for HTML,
  // such as the entities in timeText.
  auto item = [](const std::string& value, const std::string& label, bool bad) {
    return std::string("<li") + (bad ? " class=\"bad\"" : "") + "><strong>" + value + "</strong>" +
           label + "</li>";
  };
  html += "<ul class=\"summary\">";
  // The command's words and counts: converted includes the repaired slides.
  html += item(std::to_string(t.slides), "slide(s)", false);
  html += item(std::to_string(t.converted + t.repaired), "converted", false);
  html += item(std::to_string(t.failed), "failed", t.failed > 0);
  html += item(std::to_string(t.skipped), "skipped", false);
  html += item(std::to_string(t.missingTiles), "missing tile(s)", t.missingTiles > 0);
  html += item(std::to_string(t.repairedTiles), "repaired tile(s)", t.repairedTiles > 0);
  if (t.incomplete > 0) html += item(std::to_string(t.incomplete), "incomplete", true);
  if (t.notConverted > 0) html += item(std::to_string(t.notConverted), "not yet converted", true);
  // No run with both stamps and no slide time: nothing is known, which is not "0 ms".
  const std::string timeText = seconds > 0                    ? secondsText(seconds)
                               : report.wallMilliseconds >= 0 ? std::string("&lt; 1 ms")
                                                              : std::string("&mdash;");
  // The label follows the same cases as the number: a sum of slide times, an exact elapsed time,
  // or one taken from stamps that count whole seconds.
  html += item(timeText,
               report.wallMilliseconds < 0 ? "total time (sum of the slides)"
               : report.wallExact          ? "total time"
                                           : "total time (about: second stamps)",
               false);
  html += item(BytesText(t.bytesIn), "read", false);
  html += item(BytesText(t.bytesWritten), "written", false);
  html += item(number(SlidesPerMinute(report), 1), "slides per minute", false);
  html += "</ul>\n";
  // The negated flag adds 0 or 1, so this counts the pictures without a readable thumbnail.
  int unreadable = 0;
  for (const SlideRow& slide : report.slides)
    for (const OutputPicture& picture : slide.pictures) unreadable += !picture.thumbnail.readable;
  // The box is written when at least one of the four kinds of trouble exists, so an empty red box
  // never appears. Each kind then writes its own lines or none.
  if (!report.problems.empty() || !report.incomplete.empty() || unreadable > 0 ||
      t.incomplete > 0) {
    html += "<div class=\"problems\">";
    for (const FileProblem& p : report.problems)
      html += "<p>" + PageText(p.file) + ": " + PageText(p.problem) + "</p>";
    for (const std::string& file : report.incomplete)
      html += "<p>" + PageText(file) + ": " + HtmlEscape(UnendedText(report, file)) + "</p>";
    if (t.incomplete > 0)
      html += "<p>" + std::to_string(t.incomplete) +
              " slide(s) have an output that is missing or not whole: see the rows marked "
              "below.</p>";
    if (unreadable > 0)
      html += "<p>" + std::to_string(unreadable) +
              " output(s) could not be read back: see the rows marked below.</p>";
    html += "</div>\n";
  }
  html += "<h2>Seconds per slide against its size</h2>\n" + chart(report);
  html +=
      "<h2>Slides</h2>\n<table class=\"slides\"><colgroup><col class=\"name\"><col "
      "class=\"about\"><col class=\"status\"><col class=\"time\"><col class=\"tiles\"><col "
      "class=\"outputs\"></colgroup>\n<thead><tr><th>Slide</th><th>As the outputs say</th>"
      "<th>Status</th><th>Time</th><th>Tiles</th><th>Outputs (read back)</th></tr></thead>\n"
      "<tbody>\n";
  for (const SlideRow& slide : report.slides) html += row(slide);
  html += "</tbody></table>\n</body></html>\n";
  return html;
}

// Needs both pointers to be valid. The unreadable thumbnails are appended first, so the caller has
// them even when the page cannot be written. Each failure stores its text and returns false in one
// comma expression.
bool WriteReportPage(const Report& report, const std::string& file, PageOutcome* outcome,
                     std::string* problem) {
  for (const SlideRow& slide : report.slides)
    for (const OutputPicture& picture : slide.pictures)
      if (!picture.thumbnail.readable)
        outcome->unreadable.push_back(picture.label + ": " + picture.thumbnail.problem);
  const std::string html = RenderReportPage(report);

  // A temporary name in FILE's folder, then into place: a reader never sees half a page, and
  // the name FILE only ever changes by the rename (what it named before keeps its bytes).
  const fs::path target(file);
  const std::string base = target.filename().string();
  // A bare name such as "report.html" has an empty parent path, which stands for the current
  // folder.
  const std::string folderPath =
      target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  // The temporary file and the final name share this one folder, as a rename needs both on the
  // same file system.
  const platform::Folder folder = platform::Folder::open(folderPath);
  if (!folder.valid()) return *problem = "its folder: " + std::string(std::strerror(errno)), false;
  platform::PublishedFile page;
  // For "report.html" the temporary name begins ".report.html.partial-"; the leading dot keeps it
  // out of plain listings on Unix.
  if (!page.create(folder, "." + base + ".partial-", true))
    return *problem = std::strerror(errno), false;
  // Readable by everyone whatever the umask (0644), as a page to be served or shared is meant.
  // Not examined: without it the page only keeps the umask's mode.
  (void)page.file().setPermissions(0644);
  if (!page.file().writeAt(0, html.data(), html.size()))
    return *problem = std::strerror(errno), false;
  // Synced, closed (a deferred write error shows there), renamed onto FILE and the folder
  // synced; a failure removes the temporary file.
  if (!page.publish(base, true))
    return *problem = std::string(std::strcmp(page.failedStep(), "syncing folder") == 0
                                      ? "syncing its folder: "
                                      : "") +
                      std::strerror(errno),
           false;
  return true;
}

}  // namespace pyravert::report
