// One event of a generation's stream and its Server-Sent Events frame.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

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

// The data line's JSON: one line, ", " and ": " separators, members in order, everything
// outside ASCII escaped as lower-case \uXXXX (surrogate pairs above U+FFFF); invalid UTF-8
// becomes U+FFFD and NaN or infinities are written as strings.
std::string encode_sse_json(const nlohmann::ordered_json& value);

// Names of the events that end what a client has to wait for.
inline bool is_final_event(const std::string& name) {
  return name == "done" || name == "agent-error";
}

}  // namespace velmora
