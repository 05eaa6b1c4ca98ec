#include "converter/pipeline/output_claim.h"

#include <cerrno>
#include <cstring>

#include "converter/pipeline/batch_log.h"
#include "platform/paths.h"

namespace pyravert {
namespace {

constexpr int kClaimAttempts = 8;
constexpr size_t kLargestRecord = 4096;
constexpr char kMakerPrefix[] = "slide ";

// The slide's name as one line of the record: as the log shows names, and the backslash as \x5C
// too, so that any name is one unambiguous line.
std::string recordText(const std::string& name) {
  std::string text;
  for (const char c : name) text += c == '\\' ? std::string("\\x5C") : std::string(1, c);
  return logText(text);
}

std::string errnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

OutputClaim::Result OutputClaim::claim(const std::string& destination, const std::string& leaf,
                                       const std::string& slideName, std::string* reason) {
  release();
  leaf_ = leaf;
  slideName_ = slideName;
  const std::string output = platform::joinPath(destination, leaf);
  const std::string folderPath = platform::joinPath(destination, kClaimFolderName);
  destination_ = platform::Folder::open(destination);
  if (!destination_.valid()) {
    *reason = errnoText("claiming " + output + ": opening " + destination, errno);
    return Result::kFailed;
  }
  const std::string claimPath = platform::joinPath(folderPath, leaf);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    if (!destination_.makeFolder(kClaimFolderName) && errno != EEXIST) {
      *reason = errnoText("claiming " + output + ": making " + folderPath, errno);
      return Result::kFailed;
    }
    folder_ = destination_.openFolder(kClaimFolderName);
    if (!folder_.valid()) {
      if (errno == ENOENT) continue;  // removed empty by another batch just now
      *reason = errnoText("claiming " + output + ": " + folderPath + " is not a folder of ours",
                          errno);
      return Result::kFailed;
    }
    platform::File file = folder_.openFile(leaf, platform::Access::kReadWrite,
                                           platform::Creation::kCreateOrOpen, true);
    if (!file.valid()) {
      if (errno == ENOENT) continue;  // the folder went between its opening and the file's
      *reason = errnoText("claiming " + output + ": opening " + claimPath, errno);
      return Result::kFailed;
    }
    platform::FileInfo info;
    if (!file.info(&info) || info.kind != platform::Kind::kFile || info.links != 1) {
      *reason = "claiming " + output + ": " + claimPath + " is not a claim file of ours";
      return Result::kFailed;
    }
    if (!file.tryLock(true)) {
      if (errno == EWOULDBLOCK) {
        *reason = "its output " + output + " is being converted by another batch";
        return Result::kBusy;
      }
      // A file system without locks: the record still tells which slide made the output.
    }
    // The holder before us may have removed the file as it released it: claim the one there now.
    if (!platform::entryIsFile(folder_, leaf, file)) continue;
    char record[kLargestRecord] = {};
    size_t got = 0;
    if (!file.readSome(0, record, sizeof record, &got)) got = 0;  // unreadable: no maker known
    const std::string text(record, got);
    std::string maker;
    if (text.rfind(kMakerPrefix, 0) == 0 && !text.empty() && text.back() == '\n')
      maker = text.substr(sizeof kMakerPrefix - 1, text.size() - sizeof kMakerPrefix);
    platform::FileInfo existing;
    const bool outputExists = destination_.entryInfo(leaf, &existing);
    file_ = std::move(file);
    recorded_ = !maker.empty();
    if (!maker.empty() && maker != recordText(slideName) && outputExists) {
      *reason = "its output " + output + " was made from the slide " + maker +
                " (by another batch); remove it to convert this slide into it";
      release();
      return Result::kOtherSlide;
    }
    return Result::kClaimed;
  }
  *reason = "claiming " + output + ": its claim file kept changing";
  return Result::kFailed;
}

bool OutputClaim::recordMaker() {
  if (!file_.valid()) return false;
  const std::string record = kMakerPrefix + recordText(slideName_) + "\n";
  // The record is advisory: it is not synced, since a record lost with a power failure only
  // leaves the output without its maker, as outputs made before records were kept.
  if (!file_.writeAt(0, record.data(), record.size()) ||
      !file_.truncate(static_cast<int64_t>(record.size())))
    return false;
  recorded_ = true;
  return true;
}

void OutputClaim::release() {
  if (file_.valid() && !recorded_) {
    platform::FileInfo existing;
    const bool outputExists = destination_.valid() && destination_.entryInfo(leaf_, &existing);
    // Still locked: nobody else can be using it. Not examined: a file left behind is only
    // an empty claim.
    if (!outputExists && platform::entryIsFile(folder_, leaf_, file_))
      (void)folder_.removeFile(leaf_);
  }
  (void)file_.close();  // releases the lock; the claim file holds nothing worth a check
  // A destination where nothing was made keeps no claims folder. Not examined: a folder that
  // holds claims (or was just made by another batch's claim, which then makes it again) stays.
  if (destination_.valid()) (void)destination_.removeFolder(kClaimFolderName);
  folder_ = platform::Folder();
  destination_ = platform::Folder();
  recorded_ = false;
}

}  // namespace pyravert
