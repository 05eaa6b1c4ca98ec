// Where the writer's messages go (DcmSetMessageSink): standard output, a line each, unless the
// host gave a sink. Every message of the library passes through emitMessage.
#pragma once

#include <string>

namespace quillmere {

using MessageSink = void (*)(void* context, const char* message);

// Takes effect for every later message; a null sink restores standard output.
void setMessageSink(MessageSink sink, void* context);

// One message, without its line end: on standard output as a line (one write, so lines from
// parallel threads never mix), or to the sink as UTF-8 (host text that does not decode shows
// U+FFFD). Calls of the sink never overlap. errno is left as it was.
void emitMessage(const std::string& message);

}  // namespace quillmere
