#include "converter/api/slide_attributes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace pyravert {
namespace {

using Json = nlohmann::json;

enum class FileRead { kRead, kAbsent, kFailed };

// The file's bytes. Opened without blocking, so that a FIFO of the name cannot stall the batch;
// only a regular file is read.
FileRead readSmallFile(const std::string& path, std::string* bytes, std::string* why) {
  const platform::File file =
      platform::openFile(path, platform::Access::kRead, platform::Creation::kExisting, true);
  if (!file.valid()) {
    // A slide name of 251 bytes or more leaves no room for the name of its file: it has none.
    if (errno == ENOENT || errno == ENAMETOOLONG) return FileRead::kAbsent;
    *why = std::strerror(errno);
    return FileRead::kFailed;
  }
  platform::FileInfo info;
  if (!file.info(&info)) {
    *why = std::strerror(errno);
    return FileRead::kFailed;
  }
  if (info.kind != platform::Kind::kFile) {
    *why = "not a regular file";
    return FileRead::kFailed;
  }
  if (info.size > kLargestAttributeFile) {
    *why = std::to_string(static_cast<long long>(info.size)) + " bytes, more than the " +
           std::to_string(kLargestAttributeFile) + " an attribute file may have";
    return FileRead::kFailed;
  }
  std::vector<char> buffer(static_cast<size_t>(kLargestAttributeFile) + 1);
  size_t done = 0;
  for (;;) {
    size_t n = 0;
    if (!file.readSome(static_cast<int64_t>(done), buffer.data() + done, buffer.size() - done,
                       &n)) {
      *why = std::strerror(errno);
      return FileRead::kFailed;
    }
    if (n == 0) break;
    done += n;
    if (done > static_cast<size_t>(kLargestAttributeFile)) {
      *why = "it grew beyond " + std::to_string(kLargestAttributeFile) + " bytes while read";
      return FileRead::kFailed;
    }
  }
  bytes->assign(buffer.data(), done);
  return FileRead::kRead;
}

// The length of the UTF-8 sequence starting at text[at], or 0 when it is not a valid one.
size_t utf8Sequence(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t least = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool attributeTextAcceptable(const std::string& text, std::string* why) {
  if (static_cast<int64_t>(text.size()) > kLargestAttributeFile) {
    *why = std::to_string(text.size()) + " bytes, more than the " +
           std::to_string(kLargestAttributeFile) + " attributes may have";
    return false;
  }
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8Sequence(text, at);
    if (length == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text[at]));
      *why = std::string("not UTF-8: the byte ") + hex + " at offset " + std::to_string(at);
      return false;
    }
    const char c = text[at];
    at += length;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kDeepestAttributeNesting) {
        *why = "nested deeper than " + std::to_string(kDeepestAttributeNesting) +
               " levels at offset " + std::to_string(at - 1);
        return false;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

// The object `text` holds; false with why when it is not acceptable, not JSON or not an object.
bool parseObject(const std::string& text, Json* object, std::string* why) {
  if (!attributeTextAcceptable(text, why)) return false;
  try {
    *object = Json::parse(text);
  } catch (const Json::exception& e) {
    // nlohmann's message begins with its own bracketed id; the rest says where and what.
    std::string what = e.what();
    if (const size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    *why = "not valid JSON: " + what;
    return false;
  }
  if (!object->is_object()) {
    *why = std::string("a JSON ") + object->type_name() +
           ", not an object of attribute keywords and values";
    return false;
  }
  return true;
}

// The attributes of the Patient Module (PS3.3 C.7.1.1, Table C.7-1), by keyword as DCMTK's
// dictionary spells them, the Issuer of Patient ID macro's included. Other Patient IDs, retired
// from the module, is there as DCMTK spells it: it identifies the patient as much as any.
constexpr std::string_view kPatientModule[] = {
    "PatientName",
    "PatientID",
    "IssuerOfPatientID",
    "IssuerOfPatientIDQualifiersSequence",
    "PatientBirthDate",
    "PatientBirthDateInAlternativeCalendar",
    "PatientDeathDateInAlternativeCalendar",
    "PatientAlternativeCalendar",
    "PatientSex",
    "ReferencedPatientPhotoSequence",
    "QualityControlSubject",
    "ReferencedPatientSequence",
    "PatientBirthTime",
    "OtherPatientIDsSequence",
    "RETIRED_OtherPatientIDs",
    "OtherPatientNames",
    "EthnicGroup",
    "PatientComments",
    "PatientSpeciesDescription",
    "PatientSpeciesCodeSequence",
    "PatientBreedDescription",
    "PatientBreedCodeSequence",
    "BreedRegistrationSequence",
    "StrainDescription",
    "StrainNomenclature",
    "StrainCodeSequence",
    "StrainAdditionalInformation",
    "StrainStockSequence",
    "GeneticModificationsSequence",
    "ResponsiblePerson",
    "ResponsiblePersonRole",
    "ResponsibleOrganization",
    "PatientIdentityRemoved",
    "DeidentificationMethod",
    "DeidentificationMethodCodeSequence",
    "SourcePatientGroupIdentificationSequence",
    "GroupOfPatientsIdentificationSequence",
};

// The attributes of the General Study Module (PS3.3 C.7.2.1, Table C.7-3), by keyword.
constexpr std::string_view kGeneralStudyModule[] = {
    "StudyInstanceUID",
    "StudyDate",
    "StudyTime",
    "ReferringPhysicianName",
    "ReferringPhysicianIdentificationSequence",
    "ConsultingPhysicianName",
    "ConsultingPhysicianIdentificationSequence",
    "StudyID",
    "AccessionNumber",
    "IssuerOfAccessionNumberSequence",
    "StudyDescription",
    "PhysiciansOfRecord",
    "PhysiciansOfRecordIdentificationSequence",
    "NameOfPhysiciansReadingStudy",
    "PhysiciansReadingStudyIdentificationSequence",
    "RequestingServiceCodeSequence",
    "ReferencedStudySequence",
    "ProcedureCodeSequence",
    "ReasonForPerformedProcedureCodeSequence",
};

template <size_t N>
bool inModule(const std::string_view (&module)[N], const std::string& keyword) {
  return std::find(std::begin(module), std::end(module), keyword) != std::end(module);
}

// A module's attributes describe one patient or one study together: when the slide's own file
// gives any of them, the batch's attributes of that module go, so that a set never mixes the
// slide's patient with the batch's birth date or sex, nor its study with the batch's UID.
template <size_t N>
void takeModuleFromSlide(const std::string_view (&module)[N], const Json& own, Json* attributes) {
  const bool slideGivesIt =
      std::any_of(own.items().begin(), own.items().end(),
                  [&](const auto& item) { return inModule(module, item.key()); });
  if (!slideGivesIt) return;
  for (auto it = attributes->begin(); it != attributes->end();) {
    if (inModule(module, it.key()))
      it = attributes->erase(it);
    else
      ++it;
  }
}

}  // namespace

std::string attributeFileName(const std::string& slideName) {
  const auto dot = slideName.rfind('.');
  return (dot == std::string::npos ? slideName : slideName.substr(0, dot)) + ".json";
}

bool mergeDicomAttributes(const char* batchJson, const std::string* fileText,
                          const std::string& slideName, const std::string& filePath,
                          std::string* merged, std::string* error) {
  merged->clear();
  Json attributes = Json::object();
  bool any = false;
  std::string why;
  if (batchJson != nullptr && *batchJson != '\0') {
    if (!parseObject(batchJson, &attributes, &why)) {
      *error = "the batch's DICOM attributes for slide " + slideName + " are " + why;
      return false;
    }
    any = true;
  }
  if (fileText != nullptr) {
    Json own;
    if (!parseObject(*fileText, &own, &why)) {
      *error = "the DICOM attributes file " + filePath + " of slide " + slideName + " is " + why;
      return false;
    }
    // The Patient and General Study modules come whole from the slide when it gives any of
    // their attributes; every other key of the slide's wins one by one, the batch's others stay.
    takeModuleFromSlide(kPatientModule, own, &attributes);
    takeModuleFromSlide(kGeneralStudyModule, own, &attributes);
    for (auto& [keyword, value] : own.items()) attributes[keyword] = std::move(value);
    any = true;
  }
  // The parsed texts were UTF-8 and shallow: nothing here throws or recurses deeply; a
  // replacement would only ever stand for what cannot occur.
  if (any) *merged = attributes.dump(-1, ' ', false, Json::error_handler_t::replace);
  return true;
}

bool slideDicomAttributes(const char* batchJson, const std::string& sourceFolder,
                          const std::string& slideName, std::string* merged, std::string* error) {
  merged->clear();
  const std::string path = platform::joinPath(sourceFolder, attributeFileName(slideName));
  std::string text;
  std::string why;
  switch (readSmallFile(path, &text, &why)) {
    case FileRead::kAbsent:
      return mergeDicomAttributes(batchJson, nullptr, slideName, path, merged, error);
    case FileRead::kFailed:
      *error = "the DICOM attributes file " + path + " of slide " + slideName +
               " cannot be read: " + why;
      return false;
    case FileRead::kRead:
      break;
  }
  return mergeDicomAttributes(batchJson, &text, slideName, path, merged, error);
}

}  // namespace pyravert
