// The seed of a slide's DICOM set: the slide file's content digested chunk by chunk, its name,
// the settings and the attributes.
#include "converter/source/set_digest.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace pyravert {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from chunk to chunk and within one, so that a chunk read from the wrong
// offset changes the digest.
std::string patternBytes(size_t size) {
  // The generator starts from a fixed state, so the same size gives the same bytes on each run,
  // and a shorter pattern is the beginning of a longer one.
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& byte : bytes) {
    // A 32-bit xorshift step. From a state that is not zero it never reaches zero, where it would
    // stick and give only zero bytes from then on.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    byte = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

// ASSERT_TRUE needs a function that returns void, and when it fails it leaves only this helper:
// the calling test runs on. Truncating matters where a test writes a shorter file over a longer
// one at the same path.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The content digest as the design says, straight from xxHash: each chunk's XXH3-128 at once,
// the canonical forms of those in order digested again.
std::string referenceDigest(const std::string& bytes, size_t chunk) {
  // One digest for each chunk, the last one possibly partial: 1001 bytes in chunks of 1000 give a
  // digest of 1000 bytes and one of a single byte. Empty input gives no digests, so the final hash
  // is then taken over zero bytes.
  std::vector<XXH128_canonical_t> digests;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    XXH128_canonical_t canonical;
    // The canonical form has a fixed byte order, so the outer hash sees the same bytes on
    // little-endian and big-endian machines.
    XXH128_canonicalFromHash(&canonical,
                             XXH3_128bits(bytes.data() + at, std::min(chunk, bytes.size() - at)));
    digests.push_back(canonical);
  }
  XXH128_canonical_t all;
  XXH128_canonicalFromHash(&all, XXH3_128bits(digests.data(), digests.size() * sizeof(digests[0])));
  std::string hex;
  // Room for two hex digits and the terminating null that snprintf adds. The 16 digest bytes
  // become 32 characters.
  char two[3];
  for (const unsigned char byte : all.digest) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// Compares slideContentDigest with the reference for sizes on both sides of a chunk boundary, and
// each size with one, two and seven threads. The largest case, 9123 bytes, is nine full chunks and
// one of 123 bytes.
TEST(SetDigest, ContentIsChunkDigestsDigestedInOrderWhateverTheThreads) {
  constexpr size_t kChunk = 1000;
  test::ScratchDir scratch;
  const struct {
    const char* name;
    size_t size;
    int64_t readBytes;
  } cases[] = {
      {"empty", 0, 64},
      {"smaller than a chunk", 999, 64},
      {"one chunk exactly", kChunk, 64},
      {"one byte past a chunk", kChunk + 1, 64},
      {"many chunks and a part, reads not dividing a chunk", 9 * kChunk + 123, 300},
      {"reads larger than a chunk", 3 * kChunk + 5, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = patternBytes(c.size);
    const std::string path = scratch.file("a.mvx");
    writeFile(path, bytes);
    const std::string expected = referenceDigest(bytes, kChunk);
    // Empty until the first thread count has produced a seed. The seeds for two and seven threads
    // are then compared with that one.
    std::string firstSeed;
    for (int threads : {1, 2, 7}) {
      SCOPED_TRACE(threads);
      std::string hex;
      // Starts at a value no file size can have, so the empty file's 0 must really have been
      // written by the call.
      int64_t size = -1;
      std::string error;
      ASSERT_TRUE(slideContentDigest(path, threads, {kChunk, c.readBytes}, &hex, &size, &error))
          << error;
      EXPECT_EQ(hex, expected);
      EXPECT_EQ(size, static_cast<int64_t>(c.size));
      std::string seed;
      ASSERT_TRUE(setDigestSeed(path, {}, R"({"PatientID":"P1"})", threads, &seed, &error,
                                {kChunk, c.readBytes}))
          << error;
      if (firstSeed.empty()) firstSeed = seed;
      EXPECT_EQ(seed, firstSeed);
    }
  }
}

// The seed is the versioned prefix followed by 32 characters, the length of a 128-bit digest in
// hex.
TEST(SetDigest, SeedIsShortTextWithTheLayoutVersion) {
  test::ScratchDir scratch;
  writeFile(scratch.file("a.mvx"), patternBytes(100));
  std::string seed;
  std::string error;
  ASSERT_TRUE(setDigestSeed(scratch.file("a.mvx"), {}, "", 1, &seed, &error)) << error;
  const std::string prefix = "pyravert-set-v" + std::to_string(kSetLayoutVersion) + " ";
  ASSERT_EQ(seed.size(), prefix.size() + 32) << seed;
  EXPECT_EQ(seed.substr(0, prefix.size()), prefix);
  // The search starts behind the prefix, whose own letters are not hex digits. Upper-case digits
  // would fail here too.
  EXPECT_EQ(seed.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << seed;
}

// What a slide's set is made from, as one case changes it.
struct Inputs {
  // Folder and name are kept apart because only the name may influence the seed. The defaults are
  // the reference that each case departs from.
  std::string folder = "x";
  std::string name = "a.mvx";
  std::string bytes;
  SetSettings settings;
  std::string attributes = R"({"PatientID": "P1", "PatientName": "Doe^Jane"})";
};

TEST(SetDigest, WhatChangesTheSeedAndWhatDoesNot) {
  constexpr size_t kChunk = 256;
  const std::string base = patternBytes(3 * kChunk + 17);
  // Flips the lowest bit of one byte in a copy, so the length stays the same and only the content
  // can account for a different seed.
  const auto changedAt = [&](size_t at) {
    std::string bytes = base;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // The change is a plain function pointer, so its lambda cannot capture anything. Cases that need
  // computed content carry it in the bytes field instead. The base is 785 bytes, three chunks of
  // 256 and one of 17: offset 784 falls in the partial chunk and 512 is the first byte of the
  // third.
  const struct {
    const char* name;
    bool same;
    void (*change)(Inputs*);
    std::string bytes;  // the file's bytes when not empty
  } cases[] = {
      {"nothing changed", true, [](Inputs*) {}, ""},
      {"another folder", true, [](Inputs* in) { in->folder = "y"; }, ""},
      {"attribute keys in another order, other spacing", true,
       [](Inputs* in) {
         in->attributes = "{\n  \"PatientName\" : \"Doe^Jane\",\"PatientID\":\"P1\"}";
       },
       ""},
      {"first byte", false, [](Inputs*) {}, changedAt(0)},
      {"a byte of the last, partial chunk", false, [](Inputs*) {}, changedAt(base.size() - 1)},
      {"a byte at a chunk's start", false, [](Inputs*) {}, changedAt(2 * kChunk)},
      {"one byte more", false, [](Inputs*) {}, base + "x"},
      {"the name", false, [](Inputs* in) { in->name = "b.mvx"; }, ""},
      {"omitLabel", false, [](Inputs* in) { in->settings.omitLabel = true; }, ""},
      {"verifyTiles", false, [](Inputs* in) { in->settings.verifyTiles = true; }, ""},
      {"the mode", false, [](Inputs* in) { in->settings.mode = 1; }, ""},
      {"an attribute value", false,
       [](Inputs* in) { in->attributes = R"({"PatientID": "P2", "PatientName": "Doe^Jane"})"; },
       ""},
      {"an attribute more", false,
       [](Inputs* in) {
         in->attributes = R"({"PatientID": "P1", "PatientName": "Doe^Jane", "StudyID": "7"})";
       },
       ""},
      {"no attributes", false, [](Inputs* in) { in->attributes = ""; }, ""},
  };
  test::ScratchDir scratch;
  // Writes the inputs as a real file, takes the seed and removes the file again, so that each call
  // sees only its own file. The lambda returns a string, which rules out ASSERT here; callers
  // check for an empty seed themselves.
  const auto seedOf = [&](const Inputs& in) {
    fs::create_directories(scratch.file(in.folder));
    const std::string path = scratch.file(in.folder + "/" + in.name);
    writeFile(path, in.bytes);
    std::string seed;
    std::string error;
    EXPECT_TRUE(setDigestSeed(path, in.settings, in.attributes, 2, &seed, &error, {kChunk, 100}))
        << error;
    fs::remove(path);
    return seed;
  };
  Inputs reference;
  reference.bytes = base;
  const std::string baseSeed = seedOf(reference);
  ASSERT_FALSE(baseSeed.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.bytes = c.bytes.empty() ? base : c.bytes;
    c.change(&in);
    const std::string seed = seedOf(in);
    ASSERT_FALSE(seed.empty());
    if (c.same)
      EXPECT_EQ(seed, baseSeed);
    else
      EXPECT_NE(seed, baseSeed);
  }
}

// An empty text and an object without members must be treated alike, even with spaces inside and
// around the braces.
TEST(SetDigest, NoAttributesAndAnEmptyObjectAreTheSame) {
  test::ScratchDir scratch;
  writeFile(scratch.file("a.mvx"), patternBytes(10));
  std::string none;
  std::string empty;
  std::string error;
  ASSERT_TRUE(setDigestSeed(scratch.file("a.mvx"), {}, "", 1, &none, &error)) << error;
  ASSERT_TRUE(setDigestSeed(scratch.file("a.mvx"), {}, " { } ", 1, &empty, &error)) << error;
  EXPECT_EQ(none, empty);
}

TEST(SetDigest, RefusalsTable) {
  test::ScratchDir scratch;
  writeFile(scratch.file("a.mvx"), patternBytes(10));
  fs::create_directories(scratch.file("folder.mvx"));
  // The two attribute cases differ in kind: "{" cannot be parsed, while "[1]" is valid JSON but an
  // array. Both must give the same reason.
  const struct {
    const char* name;
    std::string path;
    const char* attributes;
    SetDigestGeometry geometry;
    const char* why;  // a part of the reason
  } cases[] = {
      {"missing file", scratch.file("gone.mvx"), "", {}, "No such file or directory"},
      {"a folder", scratch.file("folder.mvx"), "", {}, "folder.mvx"},
      {"attributes not JSON", scratch.file("a.mvx"), "{", {}, "not a JSON object"},
      {"attributes not an object", scratch.file("a.mvx"), "[1]", {}, "not a JSON object"},
      {"no chunk size", scratch.file("a.mvx"), "", {0, 64}, "at least one byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value left from before must be cleared on refusal, so that a caller who overlooks the
    // result does not go on with an old seed.
    std::string seed = "stale";
    std::string error;
    EXPECT_FALSE(setDigestSeed(c.path, {}, c.attributes, 2, &seed, &error, c.geometry));
    EXPECT_EQ(seed, "");
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace pyravert
