// The frames between the backend and its outbound HTTP helper process, over a pair of pipes.
// Both ends are the same program, so numbers travel in this machine's byte order. A frame is
// its payload's length (4 bytes), its type (1 byte) and the transfer it concerns (8 bytes),
// then the payload.
#pragma once
#include "infra/http/http_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::net::wire {

enum class Frame : std::uint8_t {
  // To the helper.
  start = 1,  // a request
  cancel,     // stop the transfer
  hold,       // send no more of its body until `resume`
  resume,
  answer,  // the address check's answer: empty, or the refusal
  // From the helper.
  head = 16,  // status, headers and address of the final response
  data,       // a piece of the body
  end,        // the body is complete
  fail,       // the transfer failed: kind and text
  ask,        // may the transfer connect to this address and port?
};

inline constexpr std::size_t kHeaderSize = 13;
// A larger length means the stream is out of step: the reader gives up on it.
inline constexpr std::uint32_t kMaxPayload = 1u << 30;

struct Header {
  Frame type;
  std::uint64_t id;
  std::uint32_t size;
};

// Appends a whole frame to `out`.
void append_frame(std::string& out, Frame type, std::uint64_t id, std::string_view payload);
Header read_header(const char (&bytes)[kHeaderSize]);

// Payloads. The decoders throw std::runtime_error on a payload that does not parse.
// A request's frame is its body (request_body()) and then the rest (request_rest()), so that the
// receiver can keep the frame's own memory as the body. A body placed in the body slot is left
// out of the frame (`body_in_slot`).
std::string_view request_body(const OutboundRequest& r);
std::string request_rest(const OutboundRequest& r, bool body_in_slot = false);
// Everything but the two callbacks; `checks_address` says whether the sender has an address check.
// With `frame` (the payload's own string), the body takes over its memory. A body in the slot is
// left empty and its size set in `slot_body`.
OutboundRequest decode_request(std::string_view payload, bool& checks_address,
                               std::string* frame = nullptr,
                               std::optional<std::size_t>* slot_body = nullptr);
std::string encode_head(const ResponseHead& h);
ResponseHead decode_head(std::string_view payload);
std::string encode_failure(const TransportError& e);
TransportError decode_failure(std::string_view payload);
std::string encode_address(const std::string& ip, unsigned port);
std::pair<std::string, unsigned> decode_address(std::string_view payload);
std::string encode_answer(const std::optional<std::string>& refusal);
std::optional<std::string> decode_answer(std::string_view payload);

}  // namespace velmora::net::wire
