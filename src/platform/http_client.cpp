#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace {

void GlobalInitOnce() {
  // A function-local static runs once, whichever thread comes first.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;  // a failure shows as a failing handle below
}

// One easy handle per thread: reusing it keeps its connection cache, so an
// idle keep-alive connection serves the thread's next request.
class ThreadHandle {
 public:
  ThreadHandle() : handle_(curl_easy_init()) {}
  ~ThreadHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  CURL* Get() const { return handle_; }

 private:
  CURL* handle_;
};

CURL* HandleOfThisThread() {
  thread_local ThreadHandle handle;
  return handle.Get();
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Free {
  void operator()(char* p) const { std::free(p); }
};

// A reply's body as it comes, up to a limit: past it (or when its declared length is), the
// transfer is cut off. Kept in a block that grows with realloc, which moves a large block's
// pages rather than copying them, so a reply cut at the limit never held twice its size.
struct Received {
  CURL* handle = nullptr;
  std::unique_ptr<char, Free> data;
  std::size_t size = 0, capacity = 0;
  std::size_t limit = 0;
  bool cut = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const std::size_t n = size * count;
  curl_off_t declared = -1;
  if (r->size == 0) curl_easy_getinfo(r->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (n > r->limit - std::min(r->limit, r->size) ||
      (declared > 0 && static_cast<std::uint64_t>(declared) > r->limit)) {
    r->cut = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  if (r->size + n > r->capacity) {
    std::size_t grown = std::max(r->size + n, 2 * r->capacity);
    // A declared length is taken whole at once.
    if (declared > 0) grown = std::max(grown, static_cast<std::size_t>(declared));
    grown = std::min(grown, std::max(r->limit, r->size + n));
    char* p = static_cast<char*>(std::realloc(r->data.get(), grown));
    if (p == nullptr) return 0;  // CURLE_WRITE_ERROR: out of memory
    (void)r->data.release();
    r->data.reset(p);
    r->capacity = grown;
  }
  std::memcpy(r->data.get() + r->size, data, n);
  r->size += n;
  return n;
}

// Failures before which nothing of the request can have left this host.
bool FailedBeforeSending(CURL* h, CURLcode rc) {
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) return false;  // an earlier hop was sent
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return true;
    default:
      break;
  }
  // The pre-transfer mark is set just before the request goes out; without
  // it (time-out or TLS failure while connecting) nothing was sent.
  curl_off_t pretransfer = 0;
  return curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
         pretransfer == 0;
}

}  // namespace

Error CheckBaseUrl(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    const bool web_prefix = boost::beast::iequals(url.substr(0, 7), "http://") ||
                            boost::beast::iequals(url.substr(0, 8), "https://");
    if (!web_prefix) return Error("it must start with http:// or https://");
    return Error("not a valid URL (" + parsed.error().message() + ")");
  }
  if (parsed->scheme_id() != boost::urls::scheme::http &&
      parsed->scheme_id() != boost::urls::scheme::https) {
    return Error("it must start with http:// or https://");
  }
  if (!parsed->has_authority() || parsed->host().empty()) return Error("it has no host");
  if (parsed->has_query() || parsed->has_fragment()) return Error("it has a query or fragment");
  if (!url.ends_with('/')) return Error("it must end with \"/\"");
  return Error();
}

HttpClient::HttpClient(HttpTimeouts timeouts, std::size_t max_reply)
    : timeouts_(timeouts), max_reply_(max_reply) {
  GlobalInitOnce();
}

HttpError HttpClient::Post(std::string_view url, const HttpHeaders& headers, std::string_view body,
                           HttpResponse& response) const {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return HttpError("malformed URL: " + parsed.error().message(), true);
  const boost::urls::scheme scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return HttpError("unsupported protocol scheme \"" + std::string(parsed->scheme()) + "\"", true);
  }
  // Error texts name the address without credentials that it may carry.
  boost::urls::url shown(*parsed);
  shown.remove_userinfo();
  const std::string prefix = "POST " + std::string(shown.buffer()) + ": ";

  std::unique_ptr<curl_slist, SlistFree> list;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      return HttpError(prefix + "line break in header " + name, true);
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return HttpError(prefix + "out of memory", true);
    }
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!add("Expect:")) return HttpError(prefix + "out of memory", true);

  CURL* h = HandleOfThisThread();
  if (h == nullptr) return HttpError(prefix + "cannot set up libcurl", true);
  curl_easy_reset(h);  // keeps the connection cache
  const std::string url_text(url);
  Received received;
  received.handle = h;
  received.limit = max_reply_;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Signals can't be used for time-outs in a threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    const bool not_sent = FailedBeforeSending(h, rc);
    std::string text =
        prefix + (received.cut ? "reply larger than " + std::to_string(max_reply_) + " bytes"
                  : error_text[0] != '\0' ? error_text
                                          : curl_easy_strerror(rc));
    // The handle must not keep pointers to this call's buffers.
    curl_easy_reset(h);
    return HttpError(std::move(text), not_sent);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_reset(h);
  response.status = status;
  response.body.clear();
  if (received.size > 0) response.body.assign(received.data.get(), received.size);
  return HttpError();
}

}  // namespace platform
