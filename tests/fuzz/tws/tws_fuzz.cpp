// libFuzzer target: arbitrary bytes through the frame decoder, the message
// parser and the client's message handling. Only ProtocolError may come out
// of them; anything else (a crash, a sanitizer report, another exception)
// is a bug.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tws/client.h"
#include "tws/messages.h"
#include "tws/wire.h"

using namespace corvane::tws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // As a stream of frames, fed in two pieces to exercise partial frames.
  TwsClient client;
  FrameDecoder decoder;
  try {
    size_t half = size / 2;
    decoder.feed(bytes, half);
    std::string payload;
    while (decoder.next(payload)) client.handle_payload(payload);
    decoder.feed(bytes + half, size - half);
    while (decoder.next(payload)) client.handle_payload(payload);
  } catch (const ProtocolError&) {
  }
  // As one payload, and as the handshake answer.
  try {
    parse_message(std::string_view(bytes, size));
  } catch (const ProtocolError&) {
  }
  try {
    parse_server_hello(std::string_view(bytes, size));
  } catch (const ProtocolError&) {
  }
  return 0;
}
