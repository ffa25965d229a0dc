// Request assembly, the steps after a request is read: the body inflated, the form fields,
// the route and the controller; and the framework's error replies.
#include <boost/beast/core/string.hpp>
#include <string>

#include "platform/web.h"
#include "platform/web_detail.h"
#include "platform/web_form.h"

namespace platform::web {

std::string HeaderOf(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return {};
}

namespace detail {

namespace beast = boost::beast;

Reply ErrorReply(const Settings& settings, unsigned status, const std::string& text) {
  Reply reply;
  reply.Serve(status, std::string(kHtmlType), ErrorPage(status, text, settings.server_name));
  return reply;
}

Reply Respond(const Router& router, const Settings& settings, ReadRequest request,
              LogRate* faults) {
  RequestData& data = request.data;
  if (data.method != "GET" && data.method != "HEAD") {
    MediaType type = ParseMediaType(HeaderOf(data.headers, "Content-Type"));
    const bool multipart = type.type == "multipart/form-data";
    const bool urlencoded = type.type == "application/x-www-form-urlencoded";
    const bool copy = settings.copy_request_body && !multipart;
    Error form_error;
    if (request.body_read) {
      std::string body = std::move(request.body);
      if (!multipart && beast::iequals(HeaderOf(data.headers, "Content-Encoding"), "gzip")) {
        Inflated inflated =
            Gunzip(body, kMaxBodyBytes, [&](std::size_t n) { return request.claim.Grow(n); });
        if (inflated.over_budget) return ErrorReply(settings, 503, std::string(kOverBudget));
        if (inflated.too_large) return ErrorReply(settings, 413, inflated.error.Text());
        if (inflated.error) return ErrorReply(settings, 400, inflated.error.Text());
        body = std::move(inflated.data);
      }
      // Body fields come before query fields of the same key.
      if (urlencoded) {
        form_error = ParseUrlEncoded(body, data.form);
      } else if (multipart) {
        auto boundary = type.params.find("boundary");
        form_error =
            ParseMultipart(body, boundary == type.params.end() ? "" : boundary->second, data.form);
      }
      if (copy) data.body = std::move(body);
    }
    if (Error e = ParseUrlEncoded(data.query, data.form); e && !form_error) form_error = e;
    if (form_error) return ErrorReply(settings, 500, form_error.Text());
  } else {
    // GET and HEAD: the query's good fields; a bad piece is only left out.
    ParseUrlEncoded(data.query, data.form);
  }

  const Route* route = router.Find(data.path);
  if (route == nullptr) return ErrorReply(settings, 404, "page not found: " + data.path);

  Context ctx(Request(std::move(data)), settings.run_mode, settings.server_name, faults);
  RunController(*route, ctx);
  return std::move(ctx.Output());
}

}  // namespace detail
}  // namespace platform::web
