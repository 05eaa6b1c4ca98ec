// Files and folders through the platform layer: positioned and gathered I/O, identity and kind,
// locks between two opens, and every entry below a folder reached without following a link.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system.h"
#include "tests/support/links.h"

namespace pyravert::platform {
namespace {

namespace fs = std::filesystem;

// Runs the platform layer's files and folders against a real temporary directory, which Scratch
// makes when a test starts and deletes when it ends. A test usually opens a Folder on that
// directory, then creates, opens, locks, renames or removes entries by name through it. What was
// written is often read back through standard streams, so the layer is not its own witness. Where
// the reason for a failure matters, errno is compared straight after the failing call, and no
// other call may come between the two. Objects declared after Scratch are destroyed before it, so
// they are gone before the directory is deleted.
class Scratch {
 public:
  // An empty path is how a failed creation shows. EXPECT is used because a fatal ASSERT returns
  // from its function, which a constructor does not allow.
  Scratch() : path_(makeScratchFolder("pyravert-platform-")) {
    EXPECT_FALSE(path_.empty()) << std::strerror(errno);
  }
  ~Scratch() {
    // The error_code overload reports a failed removal instead of throwing, and an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The stream is a temporary, flushed and closed at the end of the statement, so the text can be
  // read as soon as this returns.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, not as an error.
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

TEST(PlatformFile, PositionedAndGatheredWritesReadBackExactly) {
  Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  ASSERT_TRUE(folder.valid());
  File file = folder.openFile("f", Access::kReadWrite, Creation::kCreateNew);
  ASSERT_TRUE(file.valid()) << std::strerror(errno);
  // Binary: a newline stays one byte, a NUL stays.
  const std::string head("ab\ncd\0\r\n", 8);
  // The eight bytes are a, b, newline, c, d, NUL, carriage return, newline. The length is passed
  // explicitly because a C string would end at the NUL.
  ASSERT_TRUE(file.writeAt(0, head.data(), head.size()));
  const std::string a(70000, 'a'), b("bb"), c(3, 'c');
  // The second part is empty and must neither add bytes nor end the write. The parts land at
  // offsets 8, 70008, 70008 and 70010, so the file ends at 70013.
  const File::Part parts[] = {{a.data(), a.size()}, {b.data(), 0}, {b.data(), b.size()},
                              {c.data(), c.size()}};
  ASSERT_TRUE(file.writeGatheredAt(8, parts, 4));
  ASSERT_TRUE(file.writeAt(2, "X", 1));  // overwrites in place, moves nothing
  FileInfo info;
  ASSERT_TRUE(file.info(&info));
  EXPECT_EQ(info.kind, Kind::kFile);
  EXPECT_EQ(info.size, 8 + 70000 + 2 + 3);
  EXPECT_EQ(info.links, 1u);
  std::string back(static_cast<size_t>(info.size), '?');
  ASSERT_TRUE(file.readAt(0, back.data(), back.size()));
  EXPECT_EQ(back, std::string("abXcd\0\r\n", 8) + a + b + c);
  // readAt succeeds only when it fills the whole count, while readSome counts the end of the file
  // as success with zero bytes. got starts at 7 so that a zero proves the call stored it.
  char past = 0;
  EXPECT_FALSE(file.readAt(info.size, &past, 1)) << "reading past the end is no success";
  size_t got = 7;
  EXPECT_TRUE(file.readSome(info.size, &past, 1, &got));
  EXPECT_EQ(got, 0u);
  // Of the bytes a, b, X, c, d and so on, the first four stay.
  ASSERT_TRUE(file.truncate(4));
  ASSERT_TRUE(file.dataSync());
  ASSERT_TRUE(file.sync());
  ASSERT_TRUE(file.close());
  EXPECT_EQ(scratch.read("f"), "abXc");
}

TEST(PlatformFile, CreationModes) {
  Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  // The invalid File is destroyed at the end of this statement, before errno is read, so its
  // destructor has to leave errno as the open set it.
  EXPECT_FALSE(folder.openFile("absent", Access::kRead, Creation::kExisting).valid());
  EXPECT_EQ(errno, ENOENT);
  File made = folder.openFile("new", Access::kReadWrite, Creation::kCreateNew);
  ASSERT_TRUE(made.valid());
  // kCreateNew refuses a name that exists, even one this test made itself, where kCreateOrOpen
  // accepts it.
  EXPECT_FALSE(folder.openFile("new", Access::kReadWrite, Creation::kCreateNew).valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(folder.openFile("new", Access::kReadWrite, Creation::kCreateOrOpen).valid());
  // The free function takes a whole path, where the Folder's method takes a name inside the
  // folder.
  EXPECT_TRUE(openFile(scratch.file("new"), Access::kRead, Creation::kExisting).valid());
}

// Both opens are in one process, so the test holds only if a lock belongs to the open file and not
// to the process.
TEST(PlatformFile, TwoOpensExcludeEachOthersLocksAndADuplicateSharesOne) {
  Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  File first = folder.openFile("log", Access::kReadWrite, Creation::kCreateNew);
  File second = folder.openFile("log", Access::kReadWrite, Creation::kExisting);
  ASSERT_TRUE(first.tryLock(true));
  EXPECT_FALSE(second.tryLock(true));
  // The refusal comes back at once as an error; tryLock does not wait for the holder.
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_FALSE(second.tryLock(false)) << "no shared lock beside an exclusive one";
  // A reader still reads a locked file.
  ASSERT_TRUE(first.writeAt(0, "from  x\n", 8));
  char text[8];
  EXPECT_TRUE(second.readAt(0, text, 8));
  // The duplicate is the same open file: closing the first handle keeps the lock.
  File keeper = first.duplicate();
  ASSERT_TRUE(keeper.valid());
  ASSERT_TRUE(first.close());
  EXPECT_FALSE(second.tryLock(true)) << "the duplicate still holds the lock";
  // Unlocking through the duplicate gives up the one lock both handles shared, so the second open
  // can now take its own.
  keeper.unlock();
  EXPECT_TRUE(second.tryLock(false));
  // This open is read-only, so a shared lock must not need write access.
  File third = folder.openFile("log", Access::kRead, Creation::kExisting);
  EXPECT_TRUE(third.tryLock(false)) << "shared locks go together";
}

TEST(PlatformFile, AStreamWritesIntoTheFileInBinary) {
  Scratch scratch;
  const Folder folder = Folder::open(scratch.path());
  File file = folder.openFile("s", Access::kReadWrite, Creation::kCreateNew);
  std::FILE* stream = file.openStream();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(std::fwrite("a\nb", 1, 3, stream), 3u);
  // fclose flushes the stream's buffer, so the bytes are certain to be in the file only after it,
  // and a failed write may show only here.
  ASSERT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(scratch.read("s"), "a\nb");
}

TEST(PlatformFile, CopyBytesCopiesARangeAndSaysWhenTheSourceEndsFirst) {
  Scratch scratch;
  std::string text(3 << 20, 'x');
  // The pattern repeats every 256 bytes, since 7 is odd, so bytes copied from a slightly wrong
  // offset do not compare equal.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  scratch.write("src", text);
  const Folder folder = Folder::open(scratch.path());
  const File from = folder.openFile("src", Access::kRead, Creation::kExisting);
  File to = folder.openFile("dst", Access::kReadWrite, Creation::kCreateNew);
  ASSERT_TRUE(to.writeAt(0, "head", 4));
  // Copies 3145728 - 100 = 3145628 bytes from offset 100 to offset 4, which must leave the four
  // bytes of "head" in front untouched.
  ASSERT_TRUE(copyBytes(from, 100, to, 4, static_cast<int64_t>(text.size()) - 100));
  EXPECT_EQ(scratch.read("dst"), "head" + text.substr(100));
  // Only 10 bytes remain from this offset and 20 are asked for, so a short source is a failure and
  // not a shorter copy.
  EXPECT_FALSE(copyBytes(from, static_cast<int64_t>(text.size()) - 10, to, 0, 20));
  EXPECT_EQ(errno, EIO);
}

TEST(PlatformFolder, EntriesAreJudgedAndReachedWithoutFollowingLinks) {
  Scratch scratch;
  scratch.write("file", "data");
  fs::create_directory(scratch.file("sub"));
  const Scratch outside;
  outside.write("secret", "outside");
  // Where no link can be made the cases of links are left out, and the case skips at its end.
  const bool linked = test::makeSymlink(outside.file("secret"), scratch.file("link")) &&
                      test::makeFolderSymlink(outside.path(), scratch.file("folderlink"));
  const Folder folder = Folder::open(scratch.path());
  ASSERT_TRUE(folder.valid());

  // itself is the kind seen without following a link, followed the kind seen when entryInfo's
  // third argument is true.
  const struct {
    const char* name;
    Kind itself;
    Kind followed;
  } cases[] = {{"file", Kind::kFile, Kind::kFile},
               {"sub", Kind::kFolder, Kind::kFolder},
               {"link", Kind::kLink, Kind::kFile},
               {"folderlink", Kind::kLink, Kind::kFolder},
               {"absent", Kind::kMissing, Kind::kMissing}};
  for (const auto& c : cases) {
    if (!linked && c.itself == Kind::kLink) continue;
    SCOPED_TRACE(c.name);
    FileInfo info;
    // For a missing entry the call returns false yet still sets the kind to kMissing. info is used
    // for both calls, so the second has to overwrite the first: "link" goes from kLink to kFile.
    EXPECT_EQ(folder.entryInfo(c.name, &info), c.itself != Kind::kMissing);
    EXPECT_EQ(info.kind, c.itself);
    EXPECT_EQ(folder.entryInfo(c.name, &info, true), c.followed != Kind::kMissing);
    EXPECT_EQ(info.kind, c.followed);
  }
  if (linked) {
    // A link as the last name is refused with ELOOP, and asking to create does not get round that:
    // kCreateOrOpen must not open the target either.
    EXPECT_FALSE(folder.openFile("link", Access::kRead, Creation::kExisting).valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(folder.openFile("link", Access::kReadWrite, Creation::kCreateOrOpen).valid());
    EXPECT_FALSE(folder.openFolder("folderlink").valid());
    // The second argument decides whether a link at the end of the path may be followed. Names
    // opened inside a Folder have no such choice here.
    EXPECT_FALSE(Folder::open(scratch.file("folderlink"), false).valid());
    EXPECT_TRUE(Folder::open(scratch.file("folderlink"), true).valid()) << "a host's path may";
    // Removing a link removes the link, never what it leads to.
    EXPECT_TRUE(folder.removeFile("link"));
    EXPECT_EQ(outside.read("secret"), "outside");
  }
  EXPECT_FALSE(folder.openFolder("file").valid());
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(folder.removeFile("sub")) << "removeFile never removes a folder";
  // The folder is still empty, as nothing was put in it.
  EXPECT_TRUE(folder.removeFolder("sub"));

  std::vector<Entry> entries;
  ASSERT_TRUE(folder.list(&entries));
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  // A directory lists its entries in no fixed order, so the names are sorted before they are
  // compared. The exact comparison also shows that "." and ".." are not listed.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> left =
      linked ? std::vector<std::string>{"file", "folderlink"} : std::vector<std::string>{"file"};
  EXPECT_EQ(names, left);
  if (!linked) GTEST_SKIP() << test::kNoSymlinksHere;
}

TEST(PlatformFolder, RenameReplacesMakeFolderAndIdentity) {
  Scratch scratch;
  scratch.write("a", "new");
  scratch.write("b", "old");
  const Folder folder = Folder::open(scratch.path());
  // The identities are taken while both files exist, since a system may give a deleted file's
  // identity to a new one.
  FileInfo a, b;
  ASSERT_TRUE(folder.entryInfo("a", &a));
  ASSERT_TRUE(folder.entryInfo("b", &b));
  EXPECT_FALSE(a.id == b.id);
  // The name "b" is taken, so this rename must replace the old file and not refuse.
  ASSERT_TRUE(folder.rename("a", "b"));
  FileInfo renamed;
  ASSERT_TRUE(folder.entryInfo("b", &renamed));
  EXPECT_TRUE(renamed.id == a.id) << "the file keeps its identity under its new name";
  EXPECT_EQ(scratch.read("b"), "new");
  EXPECT_TRUE(folder.sync());
  EXPECT_TRUE(folder.makeFolder("d"));
  EXPECT_FALSE(folder.makeFolder("d"));
  EXPECT_EQ(errno, EEXIST);
  const Folder child = folder.openFolder("d");
  ASSERT_TRUE(child.valid());
  FileInfo up, self;
  // The parent is compared by identity, not by path, because one folder can be reached by several
  // paths.
  ASSERT_TRUE(child.parent().info(&up));
  ASSERT_TRUE(folder.info(&self));
  EXPECT_TRUE(up.id == self.id);
}

TEST(PlatformFolder, SameOrAncestorWalksTheRealParents) {
  Scratch scratch;
  fs::create_directories(scratch.file("a/b/c"));
  // The link's own path lies beside "a", not below it, so comparing path text would give the wrong
  // answer for it.
  const bool linked = test::makeFolderSymlink(scratch.file("a/b/c"), scratch.file("shortcut"));
  const Folder a = Folder::open(scratch.file("a"));
  const Folder c = Folder::open(scratch.file("a/b/c"));
  const struct {
    const Folder* folder;
    std::string path;
    bool answer;
  } cases[] = {{&a, scratch.file("a"), true},
               {&a, scratch.file("a/b/c"), true},
               {&a, scratch.file("shortcut"), true},  // through the link: its real parents
               {&c, scratch.file("a"), false},
               {&c, scratch.path(), false}};
  for (const auto& k : cases) {
    if (!linked && k.path == scratch.file("shortcut")) continue;
    SCOPED_TRACE(k.path);
    // The variable starts as the opposite of what is expected, so a call that succeeds without
    // storing an answer fails the case.
    bool answer = !k.answer;
    ASSERT_TRUE(isSameOrAncestor(*k.folder, k.path, &answer));
    EXPECT_EQ(answer, k.answer);
  }
  // The return value says whether the question could be answered, and the answer itself comes
  // through the pointer. A caller must not take a false return for "not an ancestor".
  bool answer = true;
  EXPECT_FALSE(isSameOrAncestor(a, scratch.file("absent"), &answer)) << "cannot be told";
  if (!linked) GTEST_SKIP() << test::kNoSymlinksHere;
}

}  // namespace
}  // namespace pyravert::platform
