// Attributes a user gives for every file of a set, by keyword, as a JSON object: checked against
// DCMTK's data dictionary and the keyword's value representation before any file is written.
#pragma once

#include <dcmtk/config/osconfig.h>  // must come first for every DCMTK header
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quillmere {

struct UserAttribute {
  DcmTagKey tag;
  std::string value;  // as DCMTK takes it: several values joined by backslashes
};

struct UserAttributes {
  // Everything but the four below, in keyword order; each goes into every file's dataset.
  std::vector<UserAttribute> plain;
  // The identifiers the set itself carries in several places; empty: the set makes its own.
  std::string studyUid;
  std::string seriesUid;
  std::string frameOfReferenceUid;
  std::string containerIdentifier;
  // A value holds characters beyond ASCII: the files declare UTF-8 (ISO_IR 192).
  bool utf8 = false;
  bool empty() const {
    return plain.empty() && studyUid.empty() && seriesUid.empty() && frameOfReferenceUid.empty() &&
           containerIdentifier.empty();
  }
};

// The bounds of a text parseUserAttributes takes, checked before it is parsed: at most 1 MiB,
// UTF-8 throughout, arrays and objects nested at most 8 deep (an object of lists needs 2).
inline constexpr size_t kMaxAttributesBytes = size_t{1} << 20;
inline constexpr int kMaxAttributesDepth = 8;

// Parses `json`, an object of keyword -> value, and checks every entry. A value is a JSON string
// for the text VRs, a number or a string for IS and DS, a number for US, SS, UL, SL, FL and FD,
// an array of such values for a keyword that takes several, or null for an empty value. Refused:
// a text that is no JSON object, an unknown keyword, a sequence, an attribute the writer derives
// from the slide, a value of the wrong JSON type, and a value DCMTK's checker finds too long, of
// the wrong multiplicity or not valid for the VR. False with the reason in *error (naming the
// keyword) on the first refusal; *out is then left as it was. A text beyond the bounds above is
// refused before it is parsed, one that is not UTF-8 with the offset of its first bad byte;
// every message is UTF-8.
bool parseUserAttributes(const std::string& json, UserAttributes* out, std::string* error);

// Puts the plain attributes and the character set into `dataset`, replacing what is there.
OFCondition applyUserAttributes(DcmItem& dataset, const UserAttributes& attributes);

}  // namespace quillmere
