/*
 * Encodes and decodes the frames between the backend and its HTTP helper, and their payloads, as
 * flat byte strings. Writer appends numbers as their raw bytes in this machine's order, strings as
 * a 4-byte length followed by their bytes, and header lists as a 4-byte count followed by
 * key/value strings. Reader walks a view in the same way and throws std::runtime_error as soon as
 * a read would run past its end. Each decoder must read its fields in exactly the order its
 * encoder wrote them. A request payload is the exception: its body comes first and its size comes
 * last, so decode_request starts reading from the tail.
 */
#include "infra/http/helper_wire.hpp"

#include <cstring>
#include <stdexcept>

namespace velmora::net::wire {
namespace {

class Writer {
 public:
  template <class T>
  Writer& num(T v) {
    // Copies the value's own bytes, so the width on the wire is sizeof T; that is why callers
    // spell out num<std::int64_t> and similar, so that both ends agree.
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Writer& text(std::string_view s) {
    // For example, "GET" goes out as the 4-byte length 3 followed by G, E, T.
    num(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    return *this;
  }
  Writer& headers(const Headers& hs) {
    num(static_cast<std::uint32_t>(hs.size()));
    for (const auto& [k, v] : hs) text(k).text(v);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  T num() {
    T v;
    std::memcpy(&v, take(sizeof v).data(), sizeof v);
    return v;
  }
  std::string text() { return std::string(take(num<std::uint32_t>())); }
  Headers headers() {
    Headers hs;
    auto n = num<std::uint32_t>();
    for (std::uint32_t i = 0; i < n; ++i) {
      // The key is read into its own variable first because the two arguments of emplace_back may
      // be evaluated in either order, and on the wire the key's bytes come before the value's.
      auto k = text();
      hs.emplace_back(std::move(k), text());
    }
    return hs;
  }

 private:
  std::string_view take(std::size_t n) {
    if (n > in_.size()) throw std::runtime_error("outbound helper frame is truncated");
    auto out = in_.substr(0, n);
    in_.remove_prefix(n);
    return out;
  }
  std::string_view in_;
};

}  // namespace

void append_frame(std::string& out, Frame type, std::uint64_t id, std::string_view payload) {
  auto size = static_cast<std::uint32_t>(payload.size());
  // The length sits at bytes 0 to 3, the type at byte 4 and the transfer id at bytes 5 to 12;
  // read_header takes them apart at the same offsets.
  char header[kHeaderSize];
  std::memcpy(header, &size, 4);
  header[4] = static_cast<char>(type);
  std::memcpy(header + 5, &id, 8);
  out.append(header, kHeaderSize);
  out.append(payload);
}

Header read_header(const char (&bytes)[kHeaderSize]) {
  Header h;
  std::memcpy(&h.size, bytes, 4);
  h.type = static_cast<Frame>(static_cast<std::uint8_t>(bytes[4]));
  std::memcpy(&h.id, bytes + 5, 8);
  return h;
}

std::string_view request_body(const OutboundRequest& r) {
  return r.shared_body ? *r.shared_body : r.body;
}

std::string request_rest(const OutboundRequest& r, bool body_in_slot) {
  Writer w;
  w.text(r.method).text(r.url).headers(r.headers);
  w.num<std::int64_t>(r.connect_timeout.count()).num<std::int64_t>(r.idle_timeout.count());
  w.num<std::int64_t>(r.total_timeout.count()).num<std::uint8_t>(r.follow_redirects ? 1 : 0);
  w.num<std::int64_t>(r.max_redirects).num<std::uint8_t>(r.address_check ? 1 : 0);
  // The body's size and its slot flag come last, so the receiver finds them from the payload's end
  // without first parsing the fields; an inline body is placed ahead of this string by the sender.
  w.num(static_cast<std::uint32_t>(request_body(r).size())).num<std::uint8_t>(body_in_slot ? 1 : 0);
  return w.take();
}

OutboundRequest decode_request(std::string_view payload, bool& checks_address, std::string* frame,
                               std::optional<std::size_t>* slot_body) {
  // The frame ends with the body's size and whether the body is in the slot.
  std::uint32_t body_size = 0;
  constexpr std::size_t kTail = sizeof body_size + 1;
  if (payload.size() < kTail) throw std::runtime_error("outbound helper frame is truncated");
  std::memcpy(&body_size, payload.data() + payload.size() - kTail, sizeof body_size);
  const bool in_slot = payload.back() != 0;
  if (in_slot && !slot_body) throw std::runtime_error("outbound helper body slot is not open");
  // For example, an inline 3-byte body in a 60-byte payload leaves the fields in bytes 3 to 54 and
  // the size and flag in bytes 55 to 59. A body in the slot takes up no bytes of the payload.
  const std::size_t inline_size = in_slot ? 0 : body_size;
  if (inline_size > payload.size() - kTail)
    throw std::runtime_error("outbound helper frame is truncated");
  Reader in(payload.substr(inline_size, payload.size() - inline_size - kTail));
  OutboundRequest r;
  r.method = in.text();
  r.url = in.text();
  r.headers = in.headers();
  r.connect_timeout = std::chrono::milliseconds(in.num<std::int64_t>());
  r.idle_timeout = std::chrono::milliseconds(in.num<std::int64_t>());
  r.total_timeout = std::chrono::milliseconds(in.num<std::int64_t>());
  r.follow_redirects = in.num<std::uint8_t>() != 0;
  r.max_redirects = static_cast<long>(in.num<std::int64_t>());
  checks_address = in.num<std::uint8_t>() != 0;
  if (in_slot) {
    *slot_body = body_size;
  } else if (frame && frame->data() == payload.data()) {
    r.body = std::move(*frame);
    r.body.resize(body_size);
  } else {
    r.body.assign(payload.substr(0, body_size));
  }
  return r;
}

std::string encode_head(const ResponseHead& h) {
  Writer w;
  w.num<std::int32_t>(h.status).headers(h.headers).text(h.effective_url);
  return w.take();
}

ResponseHead decode_head(std::string_view payload) {
  Reader in(payload);
  ResponseHead h;
  h.status = in.num<std::int32_t>();
  h.headers = in.headers();
  h.effective_url = in.text();
  return h;
}

std::string encode_failure(const TransportError& e) {
  Writer w;
  w.num<std::uint8_t>(static_cast<std::uint8_t>(e.kind)).text(e.what());
  return w.take();
}

TransportError decode_failure(std::string_view payload) {
  Reader in(payload);
  auto kind = in.num<std::uint8_t>();
  // A kind beyond the last known one is read as other, so the cast never produces a value outside
  // the enumeration.
  if (kind > static_cast<std::uint8_t>(TransportErrorKind::other))
    kind = static_cast<std::uint8_t>(TransportErrorKind::other);
  return {static_cast<TransportErrorKind>(kind), in.text()};
}

std::string encode_address(const std::string& ip, unsigned port) {
  Writer w;
  w.text(ip).num<std::uint32_t>(port);
  return w.take();
}

std::pair<std::string, unsigned> decode_address(std::string_view payload) {
  Reader in(payload);
  auto ip = in.text();
  return {std::move(ip), in.num<std::uint32_t>()};
}

std::string encode_answer(const std::optional<std::string>& refusal) {
  Writer w;
  // A flag byte of 1 means a refusal text follows; a flag of 0 allows the connection, and nothing
  // follows.
  w.num<std::uint8_t>(refusal ? 1 : 0);
  if (refusal) w.text(*refusal);
  return w.take();
}

std::optional<std::string> decode_answer(std::string_view payload) {
  Reader in(payload);
  if (in.num<std::uint8_t>() == 0) return std::nullopt;
  return in.text();
}

}  // namespace velmora::net::wire
