// Whole-file reads and writes for the node's small state files.
//
// WriteFileAtomically replaces a file so that a crash or power loss at any
// moment leaves either the old content or the new, never a mix: a temporary
// file beside it, written and flushed to disk, renamed over it, and the
// folder flushed. Thread safety: callers that write the same path at once
// must serialise (they share the temporary file's name). Errors carry the
// operation, the path and the system's reason.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Replaces the file at `path` with `content`, readable as `mode` says (the
// process's file-creation mask aside, the mode is set exactly).
Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// The whole content of the regular file at `path`, of at most `max_bytes`;
// the error of a file that doesn't exist has NotFound() true. A link, a FIFO,
// a device or a folder is refused without being read, and so is a file
// larger than the limit.
class ReadError : public Error {
 public:
  ReadError() = default;
  ReadError(std::string text, bool not_found) : Error(std::move(text)), not_found_(not_found) {}
  bool NotFound() const { return not_found_; }

 private:
  bool not_found_ = false;
};
ReadError ReadFile(const std::string& path, std::string& content, std::size_t max_bytes);

}  // namespace platform
