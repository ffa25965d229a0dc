// HTTP client for calls to other services (libcurl): POST a body, read the
// whole reply body whatever the status. TLS peers are verified against the
// system's trust store; proxies come from the environment (http_proxy,
// https_proxy, no_proxy); redirects are not followed; only http and https.
//
// Thread safety: Post may run on any number of threads at once. Each thread
// keeps one connection handle of its own, so an idle connection to the same
// server is reused by that thread's next request.
//
// Errors: HttpError carries the text and whether the request certainly never
// left this host (malformed URL, name not resolved, connection not made or
// TLS not set up); otherwise the server may have received it.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpError : public Error {
 public:
  HttpError() = default;
  HttpError(std::string text, bool not_sent) : Error(std::move(text)), not_sent_(not_sent) {}

  // True when the request certainly never reached the server, so nothing it
  // carried can have been taken into account there.
  bool NotSent() const { return not_sent_; }

 private:
  bool not_sent_ = false;
};

// Its text, so that it logs like any other error.
inline std::ostream& operator<<(std::ostream& os, const HttpError& e) { return os << e.Text(); }

struct HttpTimeouts {
  // Until the connection (TLS included) is set up; 0: libcurl's own default.
  std::chrono::milliseconds connect{10'000};
  // For the whole exchange, reply body included; 0: no limit.
  std::chrono::milliseconds total{30'000};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether `url` can be the base of requests that append a path to it: an
// http or https URL with a host, no query or fragment, ending with "/". The
// error says what is wrong, without repeating the URL.
Error CheckBaseUrl(std::string_view url);

class HttpClient {
 public:
  // A reply whose body is larger than `max_reply` bytes fails.
  static constexpr std::size_t kDefaultMaxReply = std::size_t{64} << 20;
  explicit HttpClient(HttpTimeouts timeouts = {}, std::size_t max_reply = kDefaultMaxReply);

  // POSTs `body` to `url` with `headers` (sent in this order, beside the ones
  // any request carries). On success `response` holds the status and the
  // whole body; on error it is left unchanged. A body past the client's
  // limit ends the transfer as a failure ("reply larger than N bytes").
  HttpError Post(std::string_view url, const HttpHeaders& headers, std::string_view body,
                 HttpResponse& response) const;

 private:
  HttpTimeouts timeouts_;
  std::size_t max_reply_;
};

}  // namespace platform
