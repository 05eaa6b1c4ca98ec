#include "converter/source/set_digest.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace pyravert {
namespace {

// More chunks than any slide has (64 MiB chunks: 4 PiB); it bounds the table of chunk digests
// when a caller's geometry cuts a file finely.
constexpr int64_t kMostChunks = int64_t{1} << 26;

std::string hexOf(const XXH128_hash_t& hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof canonical.digest);
  for (const unsigned char byte : canonical.digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// The state of one digest of the file: which chunk is next, each chunk's digest, the first
// failure. A worker takes chunks until none is left or another worker failed.
class ChunkDigests {
 public:
  ChunkDigests(const platform::File& file, int64_t size, const SetDigestGeometry& geometry,
               int64_t chunks)
      : file_(file), size_(size), geometry_(geometry), digests_(static_cast<size_t>(chunks)) {}

  void work() {
    const size_t bufferBytes =
        static_cast<size_t>(std::min(geometry_.readBytes, geometry_.chunkBytes));
    std::unique_ptr<char[]> buffer;
    try {
      buffer = std::make_unique<char[]>(bufferBytes);
    } catch (const std::bad_alloc&) {
      fail(ENOMEM);
      return;
    }
    // The library allocates its state with the 64-byte alignment it needs.
    const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                         &XXH3_freeState);
    if (!state) {
      fail(ENOMEM);
      return;
    }
    for (;;) {
      if (failed_.load(std::memory_order_relaxed)) return;
      const int64_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= static_cast<int64_t>(digests_.size())) return;
      const int64_t begin = chunk * geometry_.chunkBytes;
      const int64_t end = std::min(size_, begin + geometry_.chunkBytes);
      // Reset and update only fail on a null state, which was checked.
      (void)XXH3_128bits_reset(state.get());
      for (int64_t at = begin; at < end;) {
        const size_t length = static_cast<size_t>(std::min<int64_t>(end - at, bufferBytes));
        if (!file_.readAt(at, buffer.get(), length)) {
          fail(errno);
          return;
        }
        (void)XXH3_128bits_update(state.get(), buffer.get(), length);
        at += static_cast<int64_t>(length);
      }
      digests_[static_cast<size_t>(chunk)] = XXH3_128bits_digest(state.get());
    }
  }

  // 0 when every chunk was digested, else the errno of the first failure (-1 for a file that
  // ended before its size).
  int failure() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return failure_;
  }

  // The chunk digests in order, digested again (each in its canonical big-endian form, so the
  // result is the same on every machine).
  XXH128_hash_t combined() const {
    std::vector<XXH128_canonical_t> canonical(digests_.size());
    for (size_t i = 0; i < digests_.size(); ++i)
      XXH128_canonicalFromHash(&canonical[i], digests_[i]);
    return XXH3_128bits(canonical.data(), canonical.size() * sizeof(XXH128_canonical_t));
  }

 private:
  void fail(int error) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (failure_ == 0) failure_ = error == 0 ? -1 : error;
    failed_.store(true, std::memory_order_relaxed);
  }

  const platform::File& file_;
  const int64_t size_;
  const SetDigestGeometry geometry_;
  std::vector<XXH128_hash_t> digests_;  // each written by the one worker that took its chunk
  std::atomic<int64_t> next_{0};
  std::atomic<bool> failed_{false};
  mutable std::mutex lock_;
  int failure_ = 0;  // guarded by lock_
};

bool contentDigest(const std::string& slidePath, int threads, const SetDigestGeometry& geometry,
                   XXH128_hash_t* digest, int64_t* size, std::string* error) {
  if (geometry.chunkBytes < 1 || geometry.readBytes < 1) {
    *error = "digesting " + slidePath + ": a chunk and a read need at least one byte";
    return false;
  }
  const platform::File file =
      platform::openFile(slidePath, platform::Access::kRead, platform::Creation::kExisting, true);
  if (!file.valid()) {
    *error = "opening " + slidePath + " to digest it: " + std::strerror(errno);
    return false;
  }
  platform::FileInfo info;
  if (!file.info(&info)) {
    *error = "reading the size of " + slidePath + ": " + std::strerror(errno);
    return false;
  }
  if (info.kind != platform::Kind::kFile) {
    *error =
        "digesting " + slidePath + ": " + platform::kindText(info.kind) + ", not a regular file";
    return false;
  }
  if (info.size < 0) {
    *error = "digesting " + slidePath + ": the system gives it a negative size";
    return false;
  }
  const int64_t chunks = info.size / geometry.chunkBytes + (info.size % geometry.chunkBytes != 0);
  if (chunks > kMostChunks) {
    *error = "digesting " + slidePath + ": " + std::to_string(chunks) + " chunks, more than " +
             std::to_string(kMostChunks);
    return false;
  }
  ChunkDigests work(file, info.size, geometry, chunks);
  const int wanted = threads > 0 ? threads : platform::usableCores();
  const int64_t helpers = std::min<int64_t>(wanted, chunks) - 1;
  std::vector<std::thread> started;
  for (int64_t i = 0; i < helpers; ++i) {
    try {
      started.emplace_back([&work] { work.work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads read it; the result is the same
    }
  }
  work.work();
  for (std::thread& thread : started) thread.join();
  if (const int failure = work.failure(); failure != 0) {
    *error = "reading " + slidePath + " to digest it: " +
             (failure == -1 ? std::string("it ended before its size (it changed while read)")
                            : std::string(std::strerror(failure)));
    return false;
  }
  *digest = work.combined();
  *size = info.size;
  return true;
}

// Appends a field as its length (8 bytes, little-endian) and its bytes, so that no two lists
// of fields run together into the same bytes.
void appendField(std::string* out, const std::string& field) {
  uint64_t length = field.size();
  for (int i = 0; i < 8; ++i) {
    out->push_back(static_cast<char>(length & 0xFF));
    length >>= 8;
  }
  out->append(field);
}

}  // namespace

bool slideContentDigest(const std::string& slidePath, int threads,
                        const SetDigestGeometry& geometry, std::string* hex, int64_t* size,
                        std::string* error) {
  XXH128_hash_t digest;
  if (!contentDigest(slidePath, threads, geometry, &digest, size, error)) return false;
  *hex = hexOf(digest);
  return true;
}

bool setDigestSeed(const std::string& slidePath, const SetSettings& settings,
                   const std::string& attributesJson, int threads, std::string* seed,
                   std::string* error, const SetDigestGeometry& geometry) {
  seed->clear();
  // The attributes first: they cost nothing to check, the file a read of every byte.
  std::string attributes = "{}";
  if (!attributesJson.empty()) {
    nlohmann::json parsed = nlohmann::json::parse(attributesJson, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      *error = "the DICOM attributes of " + slidePath + " are not a JSON object";
      return false;
    }
    // nlohmann's objects keep their keys sorted: this is the canonical text. Parsed text is
    // valid UTF-8, so no replacement ever happens.
    attributes = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  XXH128_hash_t content;
  int64_t size = 0;
  if (!contentDigest(slidePath, threads, geometry, &content, &size, error)) return false;

  const std::string version = std::to_string(kSetLayoutVersion);
  std::string fields;
  appendField(&fields, "pyravert-set");
  appendField(&fields, version);
  appendField(&fields, std::to_string(geometry.chunkBytes));
  appendField(&fields, hexOf(content));
  appendField(&fields, platform::fileNameOf(slidePath));
  appendField(&fields, std::to_string(size));
  appendField(&fields, std::to_string(settings.mode));
  appendField(&fields, settings.omitLabel ? "omitLabel" : "");
  appendField(&fields, settings.verifyTiles ? "verifyTiles" : "");
  appendField(&fields, attributes);
  *seed = "pyravert-set-v" + version + " " + hexOf(XXH3_128bits(fields.data(), fields.size()));
  return true;
}

}  // namespace pyravert
