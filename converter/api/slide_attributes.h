// Where a slide's DICOM attributes come from: the batch's JSON object, and the slide's own file
// NAME.json beside NAME.mvx, whose keys replace the batch's. The values are checked later, by
// the DICOM writer, against its data dictionary.
#pragma once

#include <cstdint>
#include <string>

namespace pyravert {

// The most bytes a slide's attribute file may have; attributes are a few hundred bytes.
constexpr int64_t kLargestAttributeFile = int64_t{1} << 20;

// The attribute file of a slide: its name with the extension (from the last ".") replaced by
// ".json", or ".json" appended when the name has none.
std::string attributeFileName(const std::string& slideName);

// The attributes of slide `slideName` of sourceFolder as one JSON object's text: the keys of
// batchJson (null or "" for none) with those of the slide's attribute file put over them; ""
// when neither exists. False when either is not a JSON object or the file exists but cannot be
// read (not a regular file, larger than kLargestAttributeFile); *error then says which and why.
bool slideDicomAttributes(const char* batchJson, const std::string& sourceFolder,
                          const std::string& slideName, std::string* merged, std::string* error);

}  // namespace pyravert
