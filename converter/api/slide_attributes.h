// Where a slide's DICOM attributes come from: the batch's JSON object, and the slide's own file
// NAME.json beside NAME.mvx, put over it module by module: a slide file that gives any attribute
// of the Patient module gives that module alone (the batch's Patient-module attributes go), the
// same for the General Study module, and every other keyword of the file replaces the batch's
// one by one. The values are checked later, by the DICOM writer, against its data dictionary.
#pragma once

#include <cstdint>
#include <string>

namespace pyravert {

// The most bytes a slide's attribute file (or the batch's attributes) may have; attributes are
// a few hundred bytes.
constexpr int64_t kLargestAttributeFile = int64_t{1} << 20;
// The deepest nesting of arrays and objects an attribute text may have: an object of keywords
// whose values are arrays needs 2.
constexpr int kDeepestAttributeNesting = 8;

// Whether text may be parsed as attributes: at most kLargestAttributeFile bytes, UTF-8
// throughout (no overlong forms, surrogates or code points beyond U+10FFFF), and nested no
// deeper than kDeepestAttributeNesting outside its strings. false with *why in words, naming
// the offset of the first byte that is not UTF-8 ("not UTF-8: the byte 0xFC at offset 23").
// Checked before any parser sees the text, so that nothing in it can exhaust the stack.
bool attributeTextAcceptable(const std::string& text, std::string* why);

// The attribute file of a slide: its name with the extension (from the last ".") replaced by
// ".json", or ".json" appended when the name has none.
std::string attributeFileName(const std::string& slideName);

// The attributes of slide `slideName` of sourceFolder as one JSON object's text: the keys of
// batchJson (null or "" for none) with those of the slide's attribute file put over them
// module by module (above); ""
// when neither exists. False when either is not a JSON object or the file exists but cannot be
// read (not a regular file, larger than kLargestAttributeFile) or fails
// attributeTextAcceptable; *error then says which and why. A name too long for the file system
// to hold beside the slide (a slide name of 251 bytes or more) means the slide has no file.
bool slideDicomAttributes(const char* batchJson, const std::string& sourceFolder,
                          const std::string& slideName, std::string* merged, std::string* error);

// The merge of slideDicomAttributes once the file is read: fileText is the file's text, or null
// when the slide has none; filePath only names it in *error.
bool mergeDicomAttributes(const char* batchJson, const std::string* fileText,
                          const std::string& slideName, const std::string& filePath,
                          std::string* merged, std::string* error);

}  // namespace pyravert
