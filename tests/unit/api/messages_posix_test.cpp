// Where the libraries' messages go (PyravertOptions.messages, DcmSetMessageSink), seen as a
// host sees them: its standard output (fd 1, sent into a file for the call) and its callback.
// POSIX: fd 1 is redirected with dup2.
#include <fcntl.h>
#include <pyravert/quillmere.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>

#include "tests/unit/api/convert_test.h"

namespace convert_test {
namespace {

// Fd 1 goes into `path` while this lives (or until text()), as a child's output would.
class StandardOutputCapture {
 public:
  explicit StandardOutputCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    capturing_ = saved_ >= 0 && fd >= 0 && ::dup2(fd, 1) == 1;
    if (fd >= 0) ::close(fd);
  }
  ~StandardOutputCapture() { restore(); }
  StandardOutputCapture(const StandardOutputCapture&) = delete;
  StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

  bool capturing() const { return capturing_; }
  // Gives fd 1 back and returns what reached it.
  std::string text() {
    restore();
    return readFile(path_);
  }

 private:
  void restore() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      (void)::dup2(saved_, 1);  // the test's own output; nothing to do if it fails
      ::close(saved_);
      saved_ = -1;
    }
  }

  std::string path_;
  int saved_ = -1;
  bool capturing_ = false;
};

// Copies each message; notes calls that overlap, which the libraries promise never happen.
struct Messages {
  std::mutex lock;
  std::vector<std::string> received;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

void collectMessage(void* context, const char* message) {
  auto* messages = static_cast<Messages*>(context);
  if (messages->inside.fetch_add(1) != 0) messages->overlapped = true;
  {
    const std::lock_guard<std::mutex> lock(messages->lock);
    messages->received.emplace_back(message);
  }
  messages->inside.fetch_sub(1);
}

bool isThreeCounts(const std::string& line) {
  std::istringstream in(line);
  long long a = -1, b = -1, c = -1;
  std::string rest;
  return static_cast<bool>(in >> a >> b >> c) && !(in >> rest) && a >= 0 && b >= 0 && c >= 0;
}

class MessagesTest : public ConvertTest {
 protected:
  // Runs a batch in a fresh destination with stdout captured; the lines that reached it.
  std::vector<std::string> convertCapturing(PyravertOptions* o, int32_t expected) {
    fs::remove_all(dest());
    fs::create_directory(dest());
    StandardOutputCapture capture(root_.file("stdout-" + std::to_string(++runs_)));
    EXPECT_TRUE(capture.capturing());
    const int32_t result = PyravertConvert(o);
    const std::string text = capture.text();
    EXPECT_EQ(result, expected);
    return lines(text);
  }
  int runs_ = 0;
};

// The same batch with each target: the default prints the jobs' lines, "nowhere" prints
// nothing and calls nothing, the callback gets exactly the default's lines and stdout none.
// Options from before the field (a smaller size) keep the default whatever lies beyond.
TEST_F(MessagesTest, EachTargetGetsTheLinesTheDefaultPrints) {
  synth(src() + "/a.mvx");
  synth(src() + "/b.mvx");
  struct Case {
    int32_t mode;
    size_t lineCount;  // 0: at least one
    bool (*isLine)(const std::string&);
  };
  const Case cases[] = {
      {1, 2, [](const std::string& l) { return l == "存图完"; }},  // one per TIFF output
      {5, 0, isThreeCounts},                                       // one per DICOM level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    PyravertOptions o = options(c.mode);
    const std::vector<std::string> printed = convertCapturing(&o, PYRAVERT_BATCH_OK);
    if (c.lineCount != 0)
      EXPECT_EQ(printed.size(), c.lineCount);
    else
      EXPECT_GE(printed.size(), 2u);  // two slides, a level each at least
    for (const std::string& line : printed) EXPECT_TRUE(c.isLine(line)) << line;

    Messages unused;
    o.messages = PYRAVERT_MESSAGES_NOWHERE;
    o.onMessage = collectMessage;  // not the target: never called
    o.messageContext = &unused;
    EXPECT_EQ(convertCapturing(&o, PYRAVERT_BATCH_OK), std::vector<std::string>{});
    EXPECT_EQ(unused.received, std::vector<std::string>{});

    Messages messages;
    o.messages = PYRAVERT_MESSAGES_CALLBACK;
    o.messageContext = &messages;
    EXPECT_EQ(convertCapturing(&o, PYRAVERT_BATCH_OK), std::vector<std::string>{});
    EXPECT_EQ(messages.received, printed);
    EXPECT_FALSE(messages.overlapped);

    // Fields past the caller's size are not read: what lies there changes nothing.
    o.size = offsetof(PyravertOptions, messages);
    o.messages = PYRAVERT_MESSAGES_NOWHERE;
    EXPECT_EQ(convertCapturing(&o, PYRAVERT_BATCH_OK), printed);

    // A batch leaves the libraries printing again: the plain entry as it always did.
    o = options(c.mode);
    o.messages = PYRAVERT_MESSAGES_CALLBACK;
    o.onMessage = collectMessage;
    o.messageContext = &messages;
    (void)convertCapturing(&o, PYRAVERT_BATCH_OK);
    fs::remove_all(dest());
    fs::create_directory(dest());
    StandardOutputCapture capture(root_.file("stdout-plain"));
    EXPECT_EQ(Pyravert(src().c_str(), dest().c_str(), c.mode, 0), 0);
    EXPECT_EQ(lines(capture.text()), printed);
  }
}

TEST_F(MessagesTest, AnUnknownTargetOrACallbackTargetWithoutCallbackIsRefused) {
  synth(src() + "/a.mvx");
  Messages messages;
  const struct {
    int32_t messages;
    PyravertMessageCallback onMessage;
  } cases[] = {
      {3, collectMessage},
      {-1, collectMessage},
      {PYRAVERT_MESSAGES_CALLBACK, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    PyravertOptions o = options(1);
    o.messages = c.messages;
    o.onMessage = c.onMessage;
    o.messageContext = &messages;
    EXPECT_EQ(convertCapturing(&o, PYRAVERT_BATCH_BAD_OPTIONS), std::vector<std::string>{});
    EXPECT_EQ(destEntries(), std::vector<std::string>{});  // nothing converted, no log
  }
  EXPECT_EQ(messages.received, std::vector<std::string>{});
}

// The writer's own lines follow the batch's route too: a set folder that cannot be made
// ("Path is invalid.", from InitDcmWriter), asked for between two slides of the batch.
struct WriterProbe {
  std::string missingFolder;
  std::vector<Result>* results;
};

void probeWriterOnSlide(void* context, const PyravertSlideResult* result) {
  auto* probe = static_cast<WriterProbe*>(context);
  collect(probe->results, result);
  (void)InitDcmWriter(probe->missingFolder.c_str(), 1, 256, 256, 20.0f);  // starts no set
}

TEST_F(MessagesTest, TheWritersLinesFollowTheBatchsRoute) {
  synth(src() + "/a.mvx");
  WriterProbe probe{root_.file("no-such-folder/set"), &results_};
  const std::vector<std::string> invalid{"Path is invalid."};
  const struct {
    int32_t target;
    std::vector<std::string> printed, received;
  } cases[] = {
      {PYRAVERT_MESSAGES_STANDARD_OUTPUT, {"存图完", "Path is invalid."}, {}},
      {PYRAVERT_MESSAGES_NOWHERE, {}, {}},
      {PYRAVERT_MESSAGES_CALLBACK, {}, {"存图完", "Path is invalid."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Messages messages;
    PyravertOptions o = options(1);
    o.onSlide = probeWriterOnSlide;
    o.context = &probe;
    o.messages = c.target;
    o.onMessage = collectMessage;
    o.messageContext = &messages;
    EXPECT_EQ(convertCapturing(&o, PYRAVERT_BATCH_OK), c.printed);
    EXPECT_EQ(messages.received, c.received);

    // After the batch the writer prints on standard output again.
    StandardOutputCapture capture(root_.file("stdout-after"));
    EXPECT_EQ(InitDcmWriter(probe.missingFolder.c_str(), 1, 256, 256, 20.0f), 0);
    EXPECT_EQ(lines(capture.text()), invalid);
  }
}

// The writer's export alone: its sink takes its lines, a null sink gives them back to stdout.
TEST_F(MessagesTest, TheWritersSinkTakesItsLines) {
  const std::string missing = root_.file("no-such-folder/set");
  Messages messages;
  {
    StandardOutputCapture capture(root_.file("stdout-sink"));
    DcmSetMessageSink(collectMessage, &messages);
    (void)InitDcmWriter(missing.c_str(), 1, 256, 256, 20.0f);  // starts no set
    DcmSetMessageSink(nullptr, nullptr);
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_EQ(messages.received, std::vector<std::string>{"Path is invalid."});
  StandardOutputCapture capture(root_.file("stdout-default"));
  (void)InitDcmWriter(missing.c_str(), 1, 256, 256, 20.0f);
  EXPECT_EQ(capture.text(), "Path is invalid.\n");
}

}  // namespace
}  // namespace convert_test
