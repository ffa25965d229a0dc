// The check of the panel's signature on requests to the node's API: MD5 over the node id, the
// request's timestamp, the identity's key and the node secret, plus the freshness of that
// timestamp.
//
// Thread safety: reads the node identity `n` and `settings.pwdKey`, which are written during
// start-up only; safe from any number of request threads afterwards. No errors: a mismatch is
// a false result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace master {

// Md5Crypt of Id "|" ts "|" Key "|" pwdKey: the "ZVQ-AUTH" the node expects for `ts`.
std::string InboundSignature(std::string_view ts);

// True when `auth` is exactly the expected signature for `ts` (lower-case hexadecimal; the
// comparison takes the same time whichever byte differs).
bool Sign(std::string_view ts, std::string_view auth);

// Why `ts` isn't a Unix time in decimal digits within `window_seconds` of `now_unix`, in either
// direction ("timestamp outside signWindow by 5 s (305 s behind this node's clock)"); empty
// when it is. A window of 0 or less turns the check off (always empty).
std::string TimestampProblem(std::string_view ts, int64_t window_seconds, int64_t now_unix);

}  // namespace master
