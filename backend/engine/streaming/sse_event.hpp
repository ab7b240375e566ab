// One event of a generation's stream and its Server-Sent Events frame.
#pragma once
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct SSEEvent {
  std::string event;
  // Members are written in insertion order.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  // Set when published; stays empty for "desync" and "heartbeat".
  std::optional<long long> id;

  // "id: {id}\nevent: {event}\ndata: {json}\n\n" (the id line only when set).
  std::string encode() const;
};

// The most frequent event, a text delta of one message, as its frame without building its JSON
// value: frame(id, text) is exactly SSEEvent{"text-delta", {{"session_id", ...},
// {"message_id", ...}, {"text", text}}, id}.encode(), which event(text, id) gives as a value.
class TextDeltaFrames {
 public:
  TextDeltaFrames(const std::string& session_id, const std::string& message_id);
  std::string frame(long long id, std::string_view text) const;
  // Appends frame(id, text) to `out`.
  void append_frame(std::string& out, long long id, std::string_view text) const;
  // From the end of the id line to the text's opening quote: what put_text_delta_frame writes
  // around a text, shared with the runs that write their frames when they are sent.
  const std::shared_ptr<const std::string>& head() const { return head_; }
  SSEEvent event(std::string text, long long id) const;

 private:
  std::string session_id_, message_id_;
  std::shared_ptr<const std::string> head_;
};

// The size of a text delta's frame with this head and id, for a JSON string of `json_size`
// bytes (quotes included).
std::size_t text_delta_frame_size(std::string_view head, long long id, std::size_t json_size);
// That frame written at `at`, which has room for it; the text given as its JSON string
// (quotes included) or, when `plain`, as it stands. Returns its end.
char* put_text_delta_frame(char* at, std::string_view head, long long id, std::string_view text,
                           bool plain);

// The data line's JSON: one line, ", " and ": " separators, members in order, everything
// outside ASCII escaped as lower-case \uXXXX (surrogate pairs above U+FFFF); invalid UTF-8
// becomes U+FFFD and NaN or infinities are written as strings.
std::string encode_sse_json(const nlohmann::ordered_json& value);
// `s` as the data line's JSON writes a string, quotes included.
void append_sse_json_string(std::string& out, std::string_view s);

// Names of the events that end what a client has to wait for.
inline bool is_final_event(const std::string& name) {
  return name == "done" || name == "agent-error";
}

}  // namespace velmora
