// Internal pieces shared by the web framework's translation units and its fuzz target (not for
// other packages).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byte_stream.h"
#include "platform/web.h"

namespace platform::web::detail {

// The reason phrase of a status, e.g. "Not Found".
std::string_view StatusText(unsigned status);

// A small HTML page "<status> <reason>" with `detail` (escaped) below it, signed by
// `server_name`.
std::string ErrorPage(unsigned status, std::string_view detail, std::string_view server_name);

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// A body left unread by the framework is read and dropped up to this size so that the
// connection can be kept; a longer one closes the connection after the reply. A closing
// connection reads at most as much while it lingers.
inline constexpr std::size_t kDrainLimit = std::size_t{256} << 10;

// The bytes of request bodies that a server holds at once, as read and as inflated, bounded as
// a whole: many large bodies at once get 503 rather than the process's memory. Safe from any
// thread.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One request's share, given back when it goes; an empty one (no budget) never runs out.
  class Claim {
   public:
    Claim() = default;
    explicit Claim(BodyBudget* budget) : budget_(budget) {}
    Claim(Claim&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Claim& operator=(Claim&& o) noexcept {
      if (this != &o) {
        Release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Claim() { Release(); }
    // Takes `n` bytes more; false (nothing taken) when the budget hasn't them.
    bool Grow(std::size_t n);

   private:
    void Release();
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The text of a 503 for a body past the server's budget.
inline constexpr std::string_view kOverBudget =
    "the server holds too many request bodies at once; try again";

// The framework's own reply: status `status` with an error page showing `text`.
Reply ErrorReply(const Settings& settings, unsigned status, const std::string& text);

// A request read whole, ready for the steps that may block.
struct ReadRequest {
  RequestData data;         // everything but the form and the retained body; path decoded
  std::string body;         // the body as received, when `body_read`
  bool body_read = false;   // false: the framework had no use for the body (it is dropped later)
  BodyBudget::Claim claim;  // the body's share of the budget, inflated size included
};

// The framework's steps after reading: the body inflated, the form fields, the route, the
// controller. Blocks as long as the controller does.
// `faults`: the server's pace of fault entries (null: every fault is written).
Reply Respond(const Router& router, const Settings& settings, ReadRequest request,
              LogRate* faults = nullptr);

// One connection as its request loop sees it.
struct Connection {
  explicit Connection(ByteStream& s) : stream(s) {}
  ByteStream& stream;
  // Takes a complete request to its reply; the server runs Respond on its pool.
  std::function<boost::asio::awaitable<Reply>(ReadRequest)> run;
  // The route's check of a request's header, before its body is read (Route::admit).
  std::function<std::optional<Reply>(const RequestData&)> admit;
  // Once set, the connection takes no further request.
  const std::atomic<bool>* stopping = nullptr;
  // The server's budget of bodies held at once; null: none.
  BodyBudget* budget = nullptr;
  // True while the loop waits for or reads a request: closing the stream then loses no reply.
  bool reading = false;
};

// Reads the requests of `conn` and answers them in order, until the client ends the connection,
// goes quiet, breaks a limit or the syntax (answered 431 or 400 first), asks to close, or the
// server stops. Leaves the stream open.
boost::asio::awaitable<void> ServeRequests(const Settings& settings, Connection& conn);

}  // namespace platform::web::detail
