/*
 * Pins the exact bytes that SSEEvent::encode writes: an optional id line, the event line, one data
 * line of JSON and a blank line. A table of cases covers a missing id, kept member order, escapes
 * for non-ASCII, control and invalid bytes, and number forms. A second test requires
 * TextDeltaFrames, which writes a frame straight from text, to give the same bytes and an equal
 * event value.
 */
#include "engine/streaming/sse_event.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;
using oj = nlohmann::ordered_json;

TEST(SseFrame, ExactBytes) {
  struct Case {
    const char* label;
    SSEEvent event;
    std::string frame;
  };
  oj delta;
  delta["session_id"] = "S1";
  delta["message_id"] = "M1";
  delta["text"] = "h\u00e9llo \"w\"\n";
  oj nested;
  nested["b"] = 1;
  // Keys are set b before a; ordered_json keeps that order, so the frame must keep it too.
  nested["a"] = oj::array({true, nullptr, 2.5, -3});
  oj emoji;
  emoji["text"] = "\xF0\x9F\x98\x80 \xE4\xB8\xAD";  // U+1F600, U+4E2D
  oj controls;
  controls["t"] = std::string("a\tb\rc\x01\x7f/\\", 10);  // ends in a NUL
  oj bad_utf8;
  bad_utf8["t"] = std::string("x\xC3(y\xFF", 5);
  oj floats;
  floats["cost"] = 0.1;
  floats["whole"] = 1.0;
  // Expected forms: 1.0 keeps its fraction, 1e-05 keeps exponent form and NaN is written as the
  // string "NaN".
  floats["small"] = 1e-05;
  floats["nan"] = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"published", SSEEvent{"text-delta", delta, 7},
       "id: 7\nevent: text-delta\ndata: {\"session_id\": \"S1\", \"message_id\": \"M1\", \"text\": "
       "\"h\\u00e9llo \\\"w\\\"\\n\"}\n\n"},
      {"no id", SSEEvent{"heartbeat", oj::object(), std::nullopt}, "event: heartbeat\ndata: {}\n\n"},
      {"member order kept", SSEEvent{"x", nested, 1},
       "id: 1\nevent: x\ndata: {\"b\": 1, \"a\": [true, null, 2.5, -3]}\n\n"},
      {"surrogate pair", SSEEvent{"x", emoji, 2}, "id: 2\nevent: x\ndata: {\"text\": \"\\ud83d\\ude00 \\u4e2d\"}\n\n"},
      {"controls", SSEEvent{"x", controls, 3},
       "id: 3\nevent: x\ndata: {\"t\": \"a\\tb\\rc\\u0001\x7f/\\\\\\u0000\"}\n\n"},
      {"invalid utf-8", SSEEvent{"x", bad_utf8, 4}, "id: 4\nevent: x\ndata: {\"t\": \"x\\ufffd(y\\ufffd\"}\n\n"},
      {"numbers", SSEEvent{"x", floats, 5},
       "id: 5\nevent: x\ndata: {\"cost\": 0.1, \"whole\": 1.0, \"small\": 1e-05, \"nan\": \"NaN\"}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.encode(), c.frame) << c.label;
}

// A text delta's frame written straight from its text must be the frame of the event as a value.
TEST(SseFrame, TextDeltaFramesMatchTheEncodedEvent) {
  const std::string long_ascii(300, 'x');
  const std::string texts[] = {
      "",
      "plain words ",
      long_ascii,
      "quote \" backslash \\ slash /",
      std::string("tab\tcr\rlf\nnul\x00 bell\x07 del\x7f", 30),
      "h\u00e9llo \xE4\xB8\xAD \xF0\x9F\x98\x80 end",  // two-, three- and four-byte forms
      std::string("bad \xC3( lone \xFF cut \xE4\xB8", 20),
  };
  // A session id holding a quote and a non-ASCII character checks that the prepared frame escapes
  // ids just as encode does.
  const TextDeltaFrames frames("01SESSION\"quoted\u00e9", "01MESSAGE");
  long long id = 1;
  for (const auto& text : texts) {
    SSEEvent expected{"text-delta", oj::object(), id};
    expected.data["session_id"] = "01SESSION\"quoted\u00e9";
    expected.data["message_id"] = "01MESSAGE";
    expected.data["text"] = text;
    EXPECT_EQ(frames.frame(id, text), expected.encode()) << text;
    const SSEEvent value = frames.event(text, id);
    EXPECT_EQ(value.event, "text-delta");
    EXPECT_EQ(value.id, id);
    EXPECT_EQ(value.data, expected.data) << text;
    // Traced: 1, 17, 177, 1777 and so on, up to 1777777 for the seventh text.
    id = id * 10 + 7;  // ids of several lengths
  }
}
