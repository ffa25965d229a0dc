// The checks of the configuration that start-up and `--check-config` run:
// the keys the node knows, and what each may hold.
//
// Functions of a loaded configuration and of the rules file it names; safe
// from any thread. Problem texts name the key and never quote a secret's
// value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/config.h"

namespace sysinit {

// The longest time-out of a request to the panel, in seconds.
inline constexpr int64_t kMaxPanelTimeout = 86400;
// The largest reply taken from the panel, in MiB: its default and its bound.
inline constexpr int64_t kDefaultPanelReplyMiB = 64;
inline constexpr int64_t kMaxPanelReplyMiB = 4096;

struct ConfigProblem {
  // Start-up stops: a node secret or panel address that can't work. The
  // other problems leave the default (or the text as it is) in place.
  bool fatal = false;
  std::string text;  // one line
};

// With a configuration file: a `pwdKey` that is empty or isn't 32 bytes, a
// `masterHost` that isn't an http or https URL ending with "/", an
// `HTTPPort` out of range, and a `targetRules` file that can't be read or has
// a bad line, one problem per line (fatal); an empty `key`, a secret that
// still holds the example's placeholder, a "${NAME}" whose variable is unset,
// a run mode without its section or a section that is no run mode,
// `CopyRequestBody` off, keys the node doesn't know (with the known key it
// most resembles), and numbers and flags that don't parse or are out of
// range. Other empty values are unset, never a problem. Without a file:
// nothing.
std::vector<ConfigProblem> CheckConfig(const platform::AppConfig& cfg);

// Whether the control API can listen on `HTTPAddr` and `HTTPPort` now: it
// binds and lets go again. A problem names the address when it isn't one of
// this host's, else the port (taken, or not allowed).
std::vector<ConfigProblem> CheckApiAddress(const platform::AppConfig& cfg);

// "no configuration file (looked for A or B)", after a load that found none.
std::string NoConfigFileText(const platform::AppConfig& cfg);

}  // namespace sysinit
