// A failure of an outbound transfer itself (not an HTTP error status), by kind.
#pragma once
#include <stdexcept>
#include <string>

namespace velmora::net {

enum class TransportErrorKind {
  connect,          // refused, unreachable, name not resolved, closed before an answer
  connect_timeout,  // no connection within connect_timeout
  read_timeout,     // no bytes within idle_timeout
  total_timeout,    // the whole transfer took longer than total_timeout
  cancelled,
  too_large,
  other,            // broken off while sending or receiving, or another transfer failure
};

// Callers decide on `kind`; the text names the failure for logs and users.
struct TransportError : std::runtime_error {
  TransportErrorKind kind;
  TransportError(TransportErrorKind k, const std::string& what) : std::runtime_error(what), kind(k) {}
};

}  // namespace velmora::net
