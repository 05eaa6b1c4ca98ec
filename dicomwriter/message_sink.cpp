#include "message_sink.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/paths.h"

namespace quillmere {

namespace {

// Guards the sink and serializes its calls: the rewrite's threads may each have a message.
std::mutex sinkLock;
MessageSink sinkFunction = nullptr;
void* sinkContext = nullptr;

}  // namespace

void setMessageSink(MessageSink sink, void* context) {
  const std::lock_guard<std::mutex> lock(sinkLock);
  sinkFunction = sink;
  sinkContext = context;
}

void emitMessage(const std::string& message) {
  const int error = errno;  // callers may still read the errno the message is about
  {
    const std::lock_guard<std::mutex> lock(sinkLock);
    if (sinkFunction == nullptr) {
      // As the library always printed: the host's bytes. A failed write to standard output has
      // no one left to tell.
      (void)std::fputs((message + "\n").c_str(), stdout);
      (void)std::fflush(stdout);
    } else {
      std::string text;
      (void)pyravert::platform::hostTextToUtf8(message, &text);  // U+FFFD where it fails
      sinkFunction(sinkContext, text.c_str());
    }
  }
  errno = error;
}

}  // namespace quillmere
