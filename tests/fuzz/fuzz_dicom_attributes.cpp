// Fuzzes the check of DICOM attributes a host gives as JSON text (DcmSetAttributes' parser):
// any text either is refused with a reason or gives attributes that every file's dataset takes
// and that DCMTK's own checker then finds valid. A crash, a sanitizer report, an accepted text
// the dataset refuses, or an accepted value DCMTK calls invalid is a finding.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dicomwriter/user_attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quillmere::UserAttributes attributes;
  std::string error;
  if (!quillmere::parseUserAttributes(text, &attributes, &error)) {
    if (error.empty()) {
      std::fprintf(stderr, "refused without a reason\n");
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
