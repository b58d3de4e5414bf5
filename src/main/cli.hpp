// The command line of the program: the options, their parsing and the
// choice of what runs.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovu::main {

struct Options {
  bool Register = false;
  bool RegisterMulti = false;
  bool Once = false;
  std::chrono::nanoseconds For{0};
  std::string Call;
  bool Answer = false;
  std::chrono::nanoseconds HangupAfter{0};
  std::string Transport;  // lower-cased
  std::string CA;
  bool ProbeTLS = false;
  int ListenPort = 0;
  std::vector<std::string> Rest;  // after the first non-option or "--"
};

// "300ms", "1.5s", "1h30m", "-2m"; units ns, us (or µs), ms, s, m, h.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

struct ParseResult {
  std::optional<Options> options;  // absent: exit with `exit_code`
  int exit_code = 0;               // 0 after -h or -version, 2 after an error
  bool version = false;            // -version: print the build identity
};

// Parses the arguments after the program name. The usage asked for by -h
// goes to `out`; errors, followed by the usage, to `err`.
ParseResult Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// What this build is, fixed when it was configured.
struct BuildIdentity {
  std::string Version;  // e.g. "0.1.0"
  std::string Commit;   // the short commit, "unknown" when built outside a git checkout
  std::string Date;     // YYYY-MM-DD, UTC
};

// The line -version prints.
std::string VersionLine(const BuildIdentity& b);

// The option list and the environment variables, as printed by -h.
std::string Usage();

enum class Mode { Probe, Call, Multi, Register, Desktop };
Mode Choose(const Options& o);

// The session interval QIV_SE_SECONDS asks for: a decimal integer of at
// least 90, else nothing.
std::optional<int> SessionExpiresFrom(std::string_view value);

}  // namespace tovu::main
