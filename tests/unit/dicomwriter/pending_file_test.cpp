// PendingFile: gathered appends (the bytes of every part, in order, after what the buffer held),
// writes that name their offset whatever the file's position, and the early syncs of a growing
// file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicom_test_support.h"
#include "platform/files.h"
#include "set_files.h"
#include "tests/support/fake_sync.h"

namespace quillmere_test {
namespace {

namespace platform = pyravert::platform;
using pyravert::test::FakeSync;
using quillmere::PendingFile;

std::shared_ptr<const platform::Folder> openFolder(const std::string& path) {
  auto folder = std::make_shared<const platform::Folder>(platform::Folder::open(path));
  EXPECT_TRUE(folder->valid()) << path;
  return folder;
}

// Parts of the given sizes, each filled with its own byte; `expected` gets their concatenation.
std::vector<std::string> partsOf(const std::vector<size_t>& sizes, std::string* expected) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < sizes.size(); ++i) {
    parts.emplace_back(sizes[i], static_cast<char>('a' + i % 26));
    *expected += parts.back();
  }
  return parts;
}

std::vector<platform::File::Part> piecesOf(const std::vector<std::string>& parts) {
  std::vector<platform::File::Part> v;
  for (const std::string& p : parts) v.push_back({p.data(), p.size()});
  return v;
}

std::vector<size_t> manyParts(size_t count) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(i % 7);  // empty and odd ones among them
  return sizes;
}

TEST(PendingFileGathered, WritesEveryPartInOrderAfterTheBufferedBytes) {
  const struct {
    const char* name;
    std::string buffered;  // appended through the buffer first
    std::vector<size_t> sizes;
  } cases[] = {
      {"one part", "", {5}},
      {"after buffered bytes", "header", {3, 1, 8}},
      {"empty parts among them", "x", {0, 4, 0, 0, 2, 0}},
      {"nothing", "held", {}},
      {"more parts than one system call takes", "h", manyParts(3 * 1024 + 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    std::string expected = c.buffered;
    const std::vector<std::string> parts = partsOf(c.sizes, &expected);
    const std::vector<platform::File::Part> pieces = piecesOf(parts);
    {
      PendingFile file(openFolder(scratch.path()), "out.bin");
      ASSERT_TRUE(file.append(c.buffered.data(), c.buffered.size()));
      ASSERT_TRUE(file.appendGathered(pieces.data(), pieces.size()));
      EXPECT_EQ(file.size(), static_cast<int64_t>(expected.size()));
      ASSERT_TRUE(file.append("end", 3));
      ASSERT_TRUE(file.publish(false));
    }
    EXPECT_EQ(readFile(scratch / "out.bin"), expected + "end");
    EXPECT_EQ(listFolder(scratch.path()), std::vector<std::string>{"out.bin"});
  }
}

// Every write names its offset: a file position moved meanwhile (by a stream over the same
// open file, as a position moved by a positioned write on some systems) changes none of them.
TEST(PendingFileOffsets, AFilePositionMovedMeanwhileChangesNoWrite) {
  ScratchDir scratch;
  const std::string big(size_t{1} << 20, 'B');  // past the buffer: written at once
  const std::string header = "HEADER", items = "items";
  const platform::File::Part piece{items.data(), items.size()};
  struct Step {
    const char* name;
    std::function<bool(PendingFile&)> write;
  } steps[] = {
      {"a buffered append", [&](PendingFile& f) { return f.append("head", 4) && f.flushBuffer(); }},
      {"an append past the buffer",
       [&](PendingFile& f) { return f.append(big.data(), big.size()); }},
      {"a gathered append", [&](PendingFile& f) { return f.appendGathered(&piece, 1); }},
      {"an overwrite at the start", [&](PendingFile& f) { return f.writeAt(0, "HE", 2); }},
      {"a cut back",
       [&](PendingFile& f) { return f.truncateTo(f.size() - 2) && f.append("MS", 2); }},
  };
  PendingFile file(openFolder(scratch.path()), "out.bin");
  ASSERT_TRUE(file.good());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(file.file().openStream(), std::fclose);
  ASSERT_NE(stream, nullptr);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(std::fseek(stream.get(), 3, SEEK_SET), 0);  // moves the shared position
    ASSERT_TRUE(step.write(file));
  }
  stream.reset();
  std::string back(static_cast<size_t>(file.size()), '\0');
  ASSERT_TRUE(file.readBack(0, back.data(), back.size()));
  const std::string expected = "HEad" + big + "ite" + "MS";
  EXPECT_EQ(back.size(), expected.size());
  EXPECT_TRUE(back == expected);  // not printed: a megabyte
  ASSERT_TRUE(file.publish(true));
  EXPECT_TRUE(readFile(scratch / "out.bin") == expected);
}

// Early syncs of a growing file: they run while it is written; a failed one fails the file
// and leaves nothing under its name; a file that cannot be synced does not fail it.
TEST(PendingFileEarlySync, RunsWhileTheFileGrowsAndItsFailureFailsThePublish) {
  const struct {
    int error;
    bool published;
  } cases[] = {{0, true}, {EIO, false}, {EINVAL, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("errno " + std::to_string(c.error));
    FakeSync::reset(c.error);
    quillmere::setEarlySyncForTesting(FakeSync::syncFile);
    ScratchDir scratch;
    const std::string chunk(size_t{1} << 20, 'x');
    bool published = false;
    int error = 0;
    {
      PendingFile file(openFolder(scratch.path()), "big.bin");
      file.writeBackEarly();
      for (int i = 0; i < 70; ++i) ASSERT_TRUE(file.append(chunk.data(), chunk.size()) || c.error);
      published = file.publish(true);
      error = file.error();
    }
    quillmere::setEarlySyncForTesting(nullptr);
    EXPECT_GE(FakeSync::calls.load(), 1);
    EXPECT_EQ(published, c.published);
    if (c.published) {
      EXPECT_EQ(readFile(scratch / "big.bin").size(), 70 * chunk.size());
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(listFolder(scratch.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace quillmere_test
