// The export that routes the writer's messages (quillmere.h, DcmSetMessageSink).
#include "message_sink.h"
#include "quillmere.h"

extern "C" QUILLMERE_EXPORT void DcmSetMessageSink(DcmMessageSink sink, void* context) noexcept {
  quillmere::setMessageSink(sink, context);
}
