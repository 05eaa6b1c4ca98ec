#include "user_attributes.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quillmere {
namespace {

using Json = nlohmann::json;

// What the dictionary says of a keyword.
struct Entry {
  DcmTagKey tag;
  DcmEVR vr = EVR_UNKNOWN;
  int vmMin = 1;
  int vmMax = 1;
};

enum class Lookup { kFound, kUnknown, kRepeating };

Lookup lookUp(const std::string& keyword, Entry* entry) {
  // Keywords only: DCMTK would also take "gggg,eeee", which is no keyword.
  if (keyword.empty()) return Lookup::kUnknown;
  for (const char c : keyword) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return Lookup::kUnknown;
  }
  if (!dcmDataDict.isDictionaryLoaded()) {
    dcmDataDict.wrlock().reloadDictionaries(OFTrue, OFFalse);
    dcmDataDict.wrunlock();
  }
  const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
  const DcmDictEntry* found = dictionary.findEntry(keyword.c_str());
  Lookup result = Lookup::kUnknown;
  if (found != nullptr && found->getPrivateCreator() == nullptr) {
    result = found->isRepeating() ? Lookup::kRepeating : Lookup::kFound;
    entry->tag = found->getKey();
    entry->vr = found->getEVR();
    entry->vmMin = found->getVMMin();
    entry->vmMax = found->getVMMax();
  }
  dcmDataDict.rdunlock();
  return result;
}

// The attributes the writer derives from the slide, its pixels and its files' layout: a value
// given for one of them would contradict the file it lands in.
bool writerOwned(const DcmTagKey& tag) {
  const Uint16 group = tag.getGroup();
  // File meta information, image pixel description, whole-slide image description, pixels.
  if (group == 0x0002 || group == 0x0028 || group == 0x0048 || group == 0x7FE0) return true;
  if (group % 2 == 1) return true;  // private
  static const DcmTagKey kOwned[] = {DCM_SpecificCharacterSet,
                                     DCM_SOPClassUID,
                                     DCM_SOPInstanceUID,
                                     DCM_ImageType,
                                     DCM_FrameType,
                                     DCM_InstanceNumber,
                                     DCM_ConcatenationUID,
                                     DCM_InConcatenationNumber,
                                     DCM_InConcatenationTotalNumber,
                                     DCM_ConcatenationFrameOffsetNumber,
                                     DCM_SOPInstanceUIDOfConcatenationSource,
                                     DCM_DimensionOrganizationType,
                                     DCM_VolumetricProperties,
                                     DCM_SpecimenIdentifier,
                                     DCM_SpecimenUID};
  for (const DcmTagKey& owned : kOwned)
    if (tag == owned) return true;
  return false;
}

bool isNumberVr(DcmEVR vr) {
  switch (vr) {
    case EVR_US:
    case EVR_SS:
    case EVR_UL:
    case EVR_SL:
    case EVR_FL:
    case EVR_FD:
    case EVR_SV:
    case EVR_UV:
      return true;
    default:
      return false;
  }
}

bool isTextVr(DcmEVR vr) {
  switch (vr) {
    case EVR_AE:
    case EVR_AS:
    case EVR_CS:
    case EVR_DA:
    case EVR_DS:
    case EVR_DT:
    case EVR_IS:
    case EVR_LO:
    case EVR_LT:
    case EVR_PN:
    case EVR_SH:
    case EVR_ST:
    case EVR_TM:
    case EVR_UC:
    case EVR_UI:
    case EVR_UR:
    case EVR_UT:
      return true;
    default:
      return false;
  }
}

// The VRs whose values the character set governs: only they may hold characters beyond ASCII.
bool takesCharacterSet(DcmEVR vr) {
  switch (vr) {
    case EVR_LO:
    case EVR_LT:
    case EVR_PN:
    case EVR_SH:
    case EVR_ST:
    case EVR_UC:
    case EVR_UT:
      return true;
    default:
      return false;
  }
}

// Single-valued text VRs: a backslash is a character of the value, not a separator.
bool backslashIsText(DcmEVR vr) { return vr == EVR_LT || vr == EVR_ST || vr == EVR_UT; }

// The most characters one value of the VR may have (a PN value: each of its component groups);
// 0: no limit that matters here. DCMTK's checker leaves the lengths to the caller.
size_t maxCharacters(DcmEVR vr) {
  switch (vr) {
    case EVR_AE:
    case EVR_CS:
    case EVR_DS:
    case EVR_SH:
      return 16;
    case EVR_AS:
      return 4;
    case EVR_IS:
      return 12;
    case EVR_LO:
    case EVR_PN:
    case EVR_UI:
      return 64;
    case EVR_ST:
      return 1024;
    case EVR_LT:
      return 10240;
    default:
      return 0;
  }
}

// The longest value (or PN component group) of a text, in characters.
size_t longestPart(const std::string& text, DcmEVR vr) {
  size_t longest = 0;
  size_t run = 0;
  for (const char c : text) {
    if ((c == '\\' && !backslashIsText(vr)) || (c == '=' && vr == EVR_PN)) {
      run = 0;
      continue;
    }
    longest = std::max(longest, ++run);
  }
  return longest;
}

// A control character the VR does not take: only the texts may hold tabs and line breaks, and
// every VR of the character set may hold ESC.
bool badControlCharacter(const std::string& text, DcmEVR vr) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) continue;
    if (byte == 0x1B && takesCharacterSet(vr)) continue;
    if ((byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') && backslashIsText(vr))
      continue;
    return true;
  }
  return false;
}

// How a valid value of the VR looks, for the refusal.
const char* formHint(DcmEVR vr) {
  switch (vr) {
    case EVR_DA:
      return " (a date YYYYMMDD)";
    case EVR_TM:
      return " (a time HHMMSS with optional fraction)";
    case EVR_DT:
      return " (a date and time YYYYMMDDHHMMSS.FFFFFF&ZZXX)";
    case EVR_UI:
      return " (digits in dot-separated components without leading zeros)";
    case EVR_CS:
      return " (upper-case letters, digits, space and underscore)";
    case EVR_IS:
      return " (an integer)";
    case EVR_DS:
      return " (a decimal number)";
    case EVR_AS:
      return " (an age nnnD, nnnW, nnnM or nnnY)";
    default:
      return "";
  }
}

// The value as a message shows it: quoted, cut to 80 bytes, control characters as \xNN so that
// a log line stays one line.
std::string shownValue(const std::string& value) {
  constexpr size_t kShown = 80;
  std::string shown = "\"";
  // Cut before a character, never inside one, so that the message stays UTF-8.
  size_t end = std::min(value.size(), kShown);
  while (end < value.size() && end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
    --end;
  for (size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += value[i];
    }
  }
  shown += "\"";
  if (value.size() > kShown) shown += "... (" + std::to_string(value.size()) + " bytes)";
  return shown;
}

std::string vmText(int vmMin, int vmMax) {
  if (vmMax == DcmVariableVM) return std::to_string(vmMin) + "-n";
  if (vmMin == vmMax) return std::to_string(vmMin);
  return std::to_string(vmMin) + "-" + std::to_string(vmMax);
}

// The value with every character beyond ASCII as one "x": DCMTK's checker tells ASCII values
// only, and the VR's limits count characters.
std::string asciiStandIn(const std::string& value) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      out += c;
    else if ((byte & 0xC0) != 0x80)
      out += 'x';  // a lead byte; its continuation bytes add nothing
  }
  return out;
}

// One JSON value as DCMTK's text of the VR; false with the reason.
bool valueText(const Json& value, const Entry& entry, std::string* text, std::string* why) {
  const std::string vrName = DcmVR(entry.vr).getVRName();
  if (value.is_string()) {
    if (isNumberVr(entry.vr)) {
      *why = "takes a number (VR " + vrName + "), not a string";
      return false;
    }
    *text = value.get<std::string>();
    return true;
  }
  if (value.is_number()) {
    if (isNumberVr(entry.vr) || entry.vr == EVR_IS) {
      const bool integral = value.is_number_integer() || value.is_number_unsigned();
      if (entry.vr != EVR_FL && entry.vr != EVR_FD && !integral) {
        *why = "takes an integer (VR " + vrName + "), not " + value.dump();
        return false;
      }
    }
    if (entry.vr == EVR_IS || entry.vr == EVR_DS || isNumberVr(entry.vr)) {
      // Range of the binary integer VRs; IS and DS are checked as text below.
      struct Range {
        DcmEVR vr;
        double low;
        double high;
      } ranges[] = {
          {EVR_US, 0, 65535},
          {EVR_SS, -32768, 32767},
          {EVR_UL, 0, 4294967295.0},
          {EVR_SL, -2147483648.0, 2147483647.0},
          {EVR_SV, -9223372036854775808.0, 9223372036854775807.0},
          {EVR_UV, 0, 18446744073709551615.0},
          {EVR_FL, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max()}};
      const double number = value.get<double>();
      for (const Range& range : ranges) {
        if (range.vr == entry.vr && !(number >= range.low && number <= range.high)) {
          *why = value.dump() + " is out of the range of VR " + vrName;
          return false;
        }
      }
      *text = value.dump();
      return true;
    }
    *why = "takes a string (VR " + vrName + "), not the number " + value.dump();
    return false;
  }
  *why = std::string("takes ") + (isNumberVr(entry.vr) ? "a number" : "a string") + " (VR " +
         vrName + "), not " +
         (value.is_boolean() ? "true or false" : "a JSON " + std::string(value.type_name()));
  return false;
}

// Checks one keyword's value and gives its DCMTK text; false with the reason (keyword named).
bool checkOne(const std::string& keyword, const Json& value, Entry* entryOut, std::string* text,
              bool* utf8, std::string* error) {
  Entry entry;
  switch (lookUp(keyword, &entry)) {
    case Lookup::kUnknown:
      *error = "unknown keyword \"" + keyword + "\" (not in DCMTK's data dictionary)";
      return false;
    case Lookup::kRepeating:
      *error = keyword + " belongs to a repeating group and cannot be given";
      return false;
    case Lookup::kFound:
      break;
  }
  const std::string vrName = DcmVR(entry.vr).getVRName();
  const std::string named = keyword + " (VR " + vrName + ")";
  if (entry.vr == EVR_SQ) {
    *error = keyword + " is a sequence; only attributes with a value can be given";
    return false;
  }
  if (writerOwned(entry.tag)) {
    *error = keyword + " is written by the converter from the slide and cannot be given";
    return false;
  }
  if (!isTextVr(entry.vr) && !isNumberVr(entry.vr)) {
    *error = named + " holds binary data, which cannot be given";
    return false;
  }

  std::string joined;
  std::string why;
  size_t count = 0;
  if (value.is_null()) {
    // An empty value: present in the files, with nothing in it.
  } else if (value.is_array()) {
    for (const Json& item : value) {
      std::string one;
      if (item.is_array() || item.is_object() || item.is_null()) {
        *error = named + ": every value in the list must be a " +
                 (isNumberVr(entry.vr) ? "number" : "string") + ", not a JSON " + item.type_name();
        return false;
      }
      if (!valueText(item, entry, &one, &why)) {
        *error = named + " " + why;
        return false;
      }
      if (one.find('\\') != std::string::npos) {
        *error = named + ": a value in a list cannot hold a backslash, " + shownValue(one);
        return false;
      }
      if (count++ > 0) joined += '\\';
      joined += one;
    }
    if (count == 0) {
      *error = named + ": an empty list; give null for an empty value";
      return false;
    }
  } else if (!valueText(value, entry, &joined, &why)) {
    *error = named + " " + why;
    return false;
  }

  const std::string standIn = asciiStandIn(joined);
  const bool nonAscii = standIn != joined;
  if (nonAscii && !takesCharacterSet(entry.vr)) {
    *error = named + ": " + shownValue(joined) + " holds characters beyond ASCII, which VR " +
             vrName + " does not allow";
    return false;
  }
  if (badControlCharacter(joined, entry.vr)) {
    *error = named + ": " + shownValue(joined) + " holds a control character, which VR " + vrName +
             " does not allow";
    return false;
  }
  if (const size_t most = maxCharacters(entry.vr);
      most > 0 && longestPart(standIn, entry.vr) > most) {
    *error = named + ": " + shownValue(joined) + " is longer than VR " + vrName + " allows (" +
             std::to_string(most) + " characters at most" +
             (entry.vr == EVR_PN ? " in each component group)" : ")");
    return false;
  }
  if (!joined.empty()) {
    // Values counted as DCMTK counts them, and as many as the keyword takes.
    const size_t values =
        backslashIsText(entry.vr)
            ? 1
            : static_cast<size_t>(std::count(joined.begin(), joined.end(), '\\')) + 1;
    const std::string vm = vmText(entry.vmMin, entry.vmMax);
    // Checked inside a dataset: an element on its own knows no character set, and DCMTK then
    // skips the VR check of the VRs the character set governs (a PN of six components passed).
    // The dataset has none, so the stand-in is checked as ASCII.
    DcmDataset scratch;
    std::unique_ptr<DcmElement> made(DcmItem::newDicomElement(entry.tag));
    DcmElement* element = made.get();
    if (!made || scratch.insert(element).bad()) {
      *error = named + ": DCMTK could not make the element";
      return false;
    }
    made.release();  // the dataset owns it
    OFCondition cond = element->putString(standIn.c_str());
    if (cond.good()) cond = element->checkValue(vm.c_str());
    if (cond.bad()) {
      if (cond == EC_ValueMultiplicityViolated) {
        *error = named + ": " + std::to_string(values) + " value(s) where the keyword takes " + vm;
      } else {
        *error = named + ": " + shownValue(joined) + " is not a valid " + vrName + " value" +
                 formHint(entry.vr);
      }
      return false;
    }
  }
  *entryOut = entry;
  *text = std::move(joined);
  *utf8 = nonAscii;
  return true;
}

// The offset of the first byte of text that does not begin a well-formed UTF-8 character (no
// overlong forms, no surrogates, nothing beyond U+10FFFF), or npos when every character is.
size_t firstBadUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80;  // the range of the first continuation byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      return i;
    }
    // A lead byte without the continuation bytes it needs is the bad byte itself.
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= text.size()) return i;
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF)) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// The deepest nesting of arrays and objects in a JSON text, counted without parsing it (and
// without recursion), outside strings; stops counting once past `limit`.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The message as UTF-8: a byte that is not part of a well-formed character (a parser's quote
// of the text may cut one) is shown as <0xNN>.
std::string asUtf8(const std::string& message) {
  std::string out;
  std::string_view rest = message;
  while (!rest.empty()) {
    const size_t bad = firstBadUtf8(rest);
    if (bad == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, bad);
    char shown[8];
    std::snprintf(shown, sizeof shown, "<0x%02X>", static_cast<unsigned char>(rest[bad]));
    out += shown;
    rest.remove_prefix(bad + 1);
  }
  return out;
}

// Why the text cannot be parsed at all, or "": too long, not UTF-8, or nested too deep. Checked
// before the parser sees it, so that nothing after (the parse, the walk over the values, a
// message quoting one, the tree's destruction) works on text of unbounded size or depth.
std::string boundsRefusal(const std::string& json) {
  if (json.size() > kMaxAttributesBytes)
    return "the DICOM attributes are " + std::to_string(json.size()) + " bytes, more than the " +
           std::to_string(kMaxAttributesBytes) + " (1 MiB) allowed";
  if (const size_t bad = firstBadUtf8(json); bad != std::string_view::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(json[bad]));
    return std::string("the DICOM attributes are not UTF-8: byte ") + byte + " at offset " +
           std::to_string(bad);
  }
  if (nestingDepth(json, kMaxAttributesDepth) > kMaxAttributesDepth)
    return "the DICOM attributes nest arrays and objects more than " +
           std::to_string(kMaxAttributesDepth) + " levels deep (an object of lists needs 2)";
  return "";
}

bool parseCheckedAttributes(const std::string& json, UserAttributes* out, std::string* error);

}  // namespace

bool parseUserAttributes(const std::string& json, UserAttributes* out, std::string* error) {
  if (std::string refusal = boundsRefusal(json); !refusal.empty()) {
    *error = std::move(refusal);
    return false;
  }
  if (parseCheckedAttributes(json, out, error)) return true;
  *error = asUtf8(*error);
  return false;
}

namespace {

bool parseCheckedAttributes(const std::string& json, UserAttributes* out, std::string* error) {
  Json object;
  try {
    object = Json::parse(json);
  } catch (const Json::exception& e) {
    // A syntax error, or a number beyond a double (out_of_range): both are the text's fault.
    // nlohmann's message begins with its own bracketed id; the rest says where and what.
    std::string what = e.what();
    if (const size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    *error = "the DICOM attributes are not valid JSON: " + what;
    return false;
  }
  if (!object.is_object()) {
    *error = std::string(
                 "the DICOM attributes must be a JSON object of keyword and value, not a JSON ") +
             object.type_name();
    return false;
  }
  UserAttributes result;
  for (const auto& [keyword, value] : object.items()) {
    Entry entry;
    std::string text;
    bool utf8 = false;
    if (!checkOne(keyword, value, &entry, &text, &utf8, error)) return false;
    result.utf8 = result.utf8 || utf8;
    std::string* identifier = nullptr;
    if (entry.tag == DCM_StudyInstanceUID)
      identifier = &result.studyUid;
    else if (entry.tag == DCM_SeriesInstanceUID)
      identifier = &result.seriesUid;
    else if (entry.tag == DCM_FrameOfReferenceUID)
      identifier = &result.frameOfReferenceUid;
    else if (entry.tag == DCM_ContainerIdentifier)
      identifier = &result.containerIdentifier;
    if (identifier == nullptr) {
      result.plain.push_back({entry.tag, std::move(text)});
    } else if (text.empty()) {
      // Every file of the set must carry it: it cannot be emptied.
      *error = keyword + " cannot be empty";
      return false;
    } else {
      *identifier = std::move(text);
    }
  }
  *out = std::move(result);
  return true;
}

}  // namespace

OFCondition applyUserAttributes(DcmItem& dataset, const UserAttributes& attributes) {
  OFCondition cond = EC_Normal;
  if (attributes.utf8) cond = dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  for (const UserAttribute& attribute : attributes.plain) {
    if (cond.bad()) break;
    cond = dataset.putAndInsertString(attribute.tag, attribute.value.c_str());
  }
  return cond;
}

}  // namespace quillmere
