// Fuzzes the converter's reading of a slide's DICOM attributes (the batch's JSON text and the
// slide's NAME.json over it): the input is the batch's text, a NUL, and the file's text (no NUL:
// no file). Any input is refused with a reason or merged into one JSON object that parses again
// and stays within the bounds. A crash, a stack overflow, a sanitizer report, an empty reason or
// a merged text outside the bounds is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "converter/api/slide_attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string batch = input.substr(0, nul);
  const std::string file = nul == std::string::npos ? "" : input.substr(nul + 1);
  std::string merged;
  std::string error;
  const bool ok = pyravert::mergeDicomAttributes(batch.c_str(),
                                                 nul == std::string::npos ? nullptr : &file,
                                                 "a.mvx", "/slides/a.json", &merged, &error);
  if (!ok) {
    if (error.empty()) {
      std::fprintf(stderr, "refused without a reason\n");
      std::abort();
    }
    return 0;
  }
  if (merged.empty()) return 0;
  std::string why;
  if (!pyravert::attributeTextAcceptable(merged, &why)) {
    std::fprintf(stderr, "merged text outside the bounds: %s\n", why.c_str());
    std::abort();
  }
  if (!nlohmann::json::accept(merged) || !nlohmann::json::parse(merged).is_object()) {
    std::fprintf(stderr, "merged text is not a JSON object\n");
    std::abort();
  }
  return 0;
}
