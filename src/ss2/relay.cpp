#include "ss2/relay.h"

#include "ss2/internal/pooled_read.h"
#include "ss2/shadowaead/stream.h"

namespace ss2 {

namespace asio = boost::asio;

asio::awaitable<platform::IoResult> Copy(platform::ByteStream& src, platform::ByteStream& dst) {
  // A framed stream hands its opened chunks straight to the destination.
  if (src.HasOwnReadBuffers()) co_return co_await src.WriteTo(dst);
  co_return co_await internal::CopyPooled(src, dst, shadowaead::BatchBuffers(),
                                          shadowaead::kBatchPayload);
}

}  // namespace ss2
