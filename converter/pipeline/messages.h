// Where the converter's messages go while a batch runs (PyravertOptions.messages): the jobs'
// lines (a TIFF output's completion, a DICOM level's frame counts) and, through
// DcmSetMessageSink, the DICOM writer's. Standard output, a line each, unless a batch routes
// them elsewhere; the batch routes them for its run and restores standard output at its end.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "dicomwriter/quillmere.h"
#include "platform/paths.h"

namespace pyravert {

using MessageCallback = void (*)(void* context, const char* message);

struct MessageRoute {
  enum class Target { kStandardOutput, kNowhere, kCallback };
  Target target = Target::kStandardOutput;
  MessageCallback callback = nullptr;  // kCallback: never null
  void* context = nullptr;
};

namespace messages_detail {

// Guards the route and serializes the callback's calls: the writer's rewrite threads may each
// have a message.
inline std::mutex routeLock;
inline MessageRoute route;

inline void emit(const MessageRoute& to, const std::string& message) {
  switch (to.target) {
    case MessageRoute::Target::kStandardOutput:
      // One write, so lines from parallel threads never mix. A failed write to standard output
      // has no one left to tell.
      (void)std::fputs((message + "\n").c_str(), stdout);
      (void)std::fflush(stdout);
      break;
    case MessageRoute::Target::kNowhere:
      break;
    case MessageRoute::Target::kCallback: {
      std::string text;
      (void)platform::hostTextToUtf8(message, &text);  // U+FFFD where it does not decode
      to.callback(to.context, text.c_str());
      break;
    }
  }
}

// The writer's messages, already UTF-8, taken into the converter's route.
inline void fromWriter(void* /*context*/, const char* message) {
  const std::lock_guard<std::mutex> lock(routeLock);
  emit(route, message);
}

}  // namespace messages_detail

// Sends the messages of every later job, and the writer's, along `to`. Called by the batch
// alone (one batch per process), outside any job, as the writer's calls must not overlap.
inline void routeMessages(const MessageRoute& to) {
  {
    const std::lock_guard<std::mutex> lock(messages_detail::routeLock);
    messages_detail::route = to;
  }
  // The writer prints its own lines on standard output as it always did; elsewhere they go
  // through the converter's route.
  if (to.target == MessageRoute::Target::kStandardOutput)
    DcmSetMessageSink(nullptr, nullptr);
  else
    DcmSetMessageSink(messages_detail::fromWriter, nullptr);
}

// One message of a job, without its line end.
inline void emitMessage(const std::string& message) {
  const std::lock_guard<std::mutex> lock(messages_detail::routeLock);
  messages_detail::emit(messages_detail::route, message);
}

}  // namespace pyravert
