// The seed a slide's DICOM set derives its UIDs from: a digest of everything that determines
// what the set holds, so that converting the same slide the same way again gives the same UIDs
// (an archive keeps the set once), and any change that alters the set gives new ones.
//
// The digest is XXH3-128: fast enough to read a whole slide file, not cryptographic. It tells
// one honest input from another; it is no defence against someone who crafts a slide to
// collide with another's UIDs.
#pragma once

#include <cstdint>
#include <string>

namespace pyravert {

// Raise when a release changes what a set holds for the same slide and settings (its levels,
// frames, attributes written): sets made before then keep their UIDs, new sets get new ones.
constexpr int kSetLayoutVersion = 1;

// The slide file is digested in chunks of this size, each on its own (in parallel), then the
// chunk digests in order: the result does not depend on the thread count.
constexpr int64_t kSetDigestChunkBytes = int64_t{64} << 20;
// Each thread reads its chunk in pieces of this size into a buffer of its own, so the digest
// holds threads x this in memory, never a chunk or the file. A piece that stays in the core's
// cache between the read's copy and the digest reads a slide about twice as fast as 4 MiB
// pieces (docs/benchmarks.md, The set digest); the size does not change the digest.
constexpr int64_t kSetDigestReadBytes = int64_t{64} << 10;

// The settings of the job that change the set.
struct SetSettings {
  int32_t mode = 5;
  bool omitLabel = false;
  bool verifyTiles = false;
};

// How the file is cut; only tests change it, so that their files stay small.
struct SetDigestGeometry {
  int64_t chunkBytes = kSetDigestChunkBytes;
  int64_t readBytes = kSetDigestReadBytes;
};

// The seed text for the set of the slide at slidePath ("pyravert-set-v1 " and 32 hex digits),
// from the slide file's bytes (read through the platform layer on up to `threads` threads; 0
// or less: one per usable core), its file name (not its folder) and size, the settings, the
// layout version and the merged attributes (mergeDicomAttributes' text; parsed and written
// again with sorted keys, so spacing and key order do not count; "" is the same as "{}").
// False with *error in words when the file cannot be opened or read (the system's reason) or
// the attributes are not a JSON object.
bool setDigestSeed(const std::string& slidePath, const SetSettings& settings,
                   const std::string& attributesJson, int threads, std::string* seed,
                   std::string* error, const SetDigestGeometry& geometry = {});

// The slide file's content digest alone, as 32 hex digits: what setDigestSeed reads. For the
// benchmark and the tests.
bool slideContentDigest(const std::string& slidePath, int threads,
                        const SetDigestGeometry& geometry, std::string* hex, int64_t* size,
                        std::string* error);

}  // namespace pyravert
