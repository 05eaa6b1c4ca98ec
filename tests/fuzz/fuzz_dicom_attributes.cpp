// Fuzzes the check of DICOM attributes a host gives as JSON text (DcmSetAttributes' parser):
// any text either is refused with a reason in UTF-8 or gives attributes that every file's
// dataset takes and that DCMTK's own checker then finds valid. A crash (a stack overflow on
// deep nesting among them), a sanitizer report, a refusal without a reason or with one that is
// not UTF-8, an accepted text the dataset refuses, or an accepted value DCMTK calls invalid is
// a finding. The seeds include texts at and past the bounds the parser sets before parsing
// (size, nesting, encoding).
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dicomwriter/user_attributes.h"

namespace {

// Whether text is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80             ? 1
                          : (lead & 0xE0) == 0xC0 ? 2
                          : (lead & 0xF0) == 0xE0 ? 3
                          : (lead & 0xF8) == 0xF0 ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      point = point << 6 | (byte & 0x3Fu);
    }
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quillmere::UserAttributes attributes;
  std::string error;
  if (!quillmere::parseUserAttributes(text, &attributes, &error)) {
    if (error.empty()) {
      std::fprintf(stderr, "refused without a reason\n");
      std::abort();
    }
    if (!isUtf8(error)) {
      std::fprintf(stderr, "refused with a reason that is not UTF-8\n");
      std::abort();
    }
    return 0;
  }
  DcmDataset dataset;
  if (quillmere::applyUserAttributes(dataset, attributes).bad()) {
    std::fprintf(stderr, "accepted attributes the dataset refuses\n");
    std::abort();
  }
  // What was accepted as ASCII is valid for DCMTK too (its checker reads ASCII only).
  if (!attributes.utf8) {
    for (unsigned long i = 0; i < dataset.card(); ++i) {
      DcmElement* element = dataset.getElement(i);
      OFString value;
      if (element->getOFStringArray(value).good() && !value.empty() &&
          element->checkValue("1-n").bad()) {
        std::fprintf(stderr, "accepted a value DCMTK finds invalid: %s\n", value.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
