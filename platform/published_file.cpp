#include "platform/published_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/system.h"

namespace pyravert::platform {
namespace {

constexpr int kCreateAttempts = 100;
constexpr size_t kSuffixLength = 6;  // as mkstemp's XXXXXX
constexpr char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string randomSuffix() {
  unsigned char bytes[kSuffixLength] = {};
  if (!randomBytes(bytes, sizeof bytes)) {
    // No entropy yet: the clock and a counter are unique enough, since the exclusive create
    // decides anyway.
    static std::atomic<uint64_t> counter{0};
    uint64_t mix =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  std::string suffix(kSuffixLength, 'X');
  for (size_t i = 0; i < kSuffixLength; ++i)
    suffix[i] = kSuffixAlphabet[bytes[i] % (sizeof(kSuffixAlphabet) - 1)];
  return suffix;
}

}  // namespace

bool entryIsFile(const Folder& folder, const std::string& name, const File& file) {
  FileInfo entry;
  FileInfo opened;
  return folder.entryInfo(name, &entry) && file.info(&opened) && entry.id == opened.id;
}

bool PublishedFile::create(const Folder& folder, const std::string& temporaryPrefix,
                           bool useRandomSuffix, unsigned createMode) {
  abandon();
  folder_ = &folder;
  published_ = false;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name = useRandomSuffix ? temporaryPrefix + randomSuffix() : temporaryPrefix;
    // A fixed name's leftover (a run that died) is replaced: the name is this writer's alone.
    if (!useRandomSuffix) (void)folder.removeFile(name);  // may not exist
    File file = folder.openFile(name, Access::kReadWrite, Creation::kCreateNew, false, createMode);
    if (!file.valid()) {
      if (errno == EEXIST && useRandomSuffix) continue;
      return false;
    }
    file_ = std::move(file);
    temporaryName_ = name;
    return true;
  }
  errno = EEXIST;
  return false;
}

bool PublishedFile::publish(const std::string& finalName, bool durable) {
  failedStep_ = "renaming into";
  if (folder_ == nullptr || !file_.valid() || published_) return errno = EBADF, false;
  const auto fail = [this](const char* step) {
    const int error = errno;
    failedStep_ = step;
    abandon();
    errno = error;
    return false;
  };
  if (durable && !file_.sync()) return fail("syncing");
  // Identity kept for the check after the rename; the close reports a write the system
  // deferred (a network file system's), before the file takes the name.
  FileInfo written;
  if (!file_.info(&written)) return fail("syncing");
  if (!file_.close()) {
    failedStep_ = "closing";
    const int error = errno;
    (void)folder_->removeFile(temporaryName_);  // not examined: the failure is reported anyway
    errno = error;
    return false;
  }
  if (!folder_->rename(temporaryName_, finalName)) {
    failedStep_ = "renaming into";
    const int error = errno;
    (void)folder_->removeFile(temporaryName_);  // as above
    errno = error;
    return false;
  }
  published_ = true;
  // Without this the rename itself may not survive a power loss.
  if (durable && !folder_->sync()) {
    failedStep_ = "syncing folder";
    const int error = errno;
    FileInfo named;
    if (folder_->entryInfo(finalName, &named) && named.id == written.id)
      (void)folder_->removeFile(finalName);  // not examined: the failure is reported anyway
    errno = error;
    return false;
  }
  failedStep_ = "";
  return true;
}

bool PublishedFile::inPlace() const {
  return folder_ != nullptr && file_.valid() && !published_ &&
         entryIsFile(*folder_, temporaryName_, file_);
}

void PublishedFile::abandon() {
  if (folder_ != nullptr && !published_ && file_.valid() &&
      entryIsFile(*folder_, temporaryName_, file_))
    (void)folder_->removeFile(temporaryName_);  // not examined: best effort
  (void)file_.close();  // the file is thrown away or was published: nothing to learn
}

}  // namespace pyravert::platform
