// One batch at a time per output, in this process or another, and a record of the slide each
// output was made from, so that two batches never write one output (each would clear or replace
// the other's files) and a slide never replaces another slide's finished output.
//
// Every output of a destination (a TIFF file, a DICOM set's folder) has a claim file of the same
// name in the destination's hidden folder ".pyravert-claims". A batch holds an exclusive advisory
// lock (flock) on it for as long as it works on the output; the file holds the name of the slide
// the finished output was made from. A batch that finds the claim locked fails that slide
// ("being converted by another batch") rather than waiting: the other batch's output would only
// be converted again or replaced. A claim file outlives the batch that made the output; one
// whose output was never made is removed when the claim is released.
#pragma once

#include <string>

#include "platform/files.h"

namespace pyravert {

// The hidden folder of a destination that holds its claim files.
inline constexpr const char* kClaimFolderName = ".pyravert-claims";

class OutputClaim {
 public:
  enum class Result {
    kClaimed,     // held by this object until release or destruction
    kBusy,        // another batch holds it
    kOtherSlide,  // the output exists and was made from another slide
    kFailed,      // the claim cannot be made (the folder or the file is refused or unwritable)
  };

  OutputClaim() = default;
  ~OutputClaim() { release(); }
  OutputClaim(const OutputClaim&) = delete;
  OutputClaim& operator=(const OutputClaim&) = delete;

  // Claims the output `leaf` (its name inside destination) for the slide `slideName` (the slide
  // file's bare name). Anything but kClaimed fills *reason in words, naming the output.
  Result claim(const std::string& destination, const std::string& leaf,
               const std::string& slideName, std::string* reason);

  // Records the claimed slide as the one the output was made from (or kept by, when a complete
  // output is skipped). false when the record cannot be written; the output stays as it is.
  bool recordMaker();

  // Releases the lock; a claim file that records no maker and whose output does not exist is
  // removed first.
  void release();

 private:
  platform::Folder folder_;  // the claim folder
  platform::Folder destination_;
  platform::File file_;      // the claim file, locked
  std::string leaf_;
  std::string slideName_;
  bool recorded_ = false;  // a maker is recorded in the file
};

}  // namespace pyravert
