/*
 * Writes the desktop entry that starts the program at sign-in and reads it back to tell whether it
 * is on. Going out, the path passes through QuoteArg and then EscapeValue; coming in, Parse undoes
 * them in reverse, UnescapeValue first and SplitExec second. A change to one side needs its match
 * on the other, or Enabled would no longer recognise what SetEnabled wrote. Autostart keeps
 * nothing it has read, so each Enabled call asks the file again.
 */
#include "infrastructure/shared/autostart/autostart.hpp"

#include "platform/desktop/xdgautostart/xdgautostart.hpp"

namespace tovu::autostart {

namespace {

// The desktop-entry "string" escapes, applied to the whole value.
std::string EscapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Undoes EscapeValue. An unknown pair keeps its backslash for SplitExec: "\\$" in the file becomes
// "\$" here and "$" there.
std::string UnescapeValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has no partner and is copied as it is, which also keeps v[i + 1]
    // in range.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[i + 1]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:  // left for the quoting rules ("\$", "\"")
        out += '\\';
        out += v[i + 1];
    }
    ++i;
  }
  return out;
}

// One Exec argument in double quotes, with the characters the quoting rules
// reserve escaped and "%" doubled so no launcher reads it as a field code.
std::string QuoteArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::optional<std::vector<std::string>> SplitExec(std::string_view v) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quoted) {
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // close the argument; outside quotes it is an ordinary character.
      if (c == '\\' && i + 1 < v.size()) {
        cur += v[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inArg) args.push_back(std::exchange(cur, {}));
      inArg = false;
      continue;
    }
    // Set before the quote is looked at, so that "" gives an empty argument instead of none.
    inArg = true;
    if (c == '"') {
      quoted = true;
    } else {
      cur += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg) args.push_back(std::move(cur));
  // Undoes the doubling in QuoteArg: "100%%" becomes "100%". A single "%" stays.
  for (auto& a : args) {
    std::string plain;
    for (std::size_t i = 0; i < a.size(); ++i) {
      plain += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = std::move(plain);
  }
  if (args.empty()) return std::nullopt;
  return args;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Entry(std::string_view exe) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += kName;
  out += "\nExec=" + EscapeValue(QuoteArg(exe));
  out += "\nTerminal=false\n";
  return out;
}

// A later Exec replaces an earlier one, even with nullopt, while a switch-off stays set: nothing
// here turns SwitchedOff back to false.
Parsed Parse(std::string_view text) {
  Parsed p;
  bool inEntry = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!inEntry || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    // Trimmed before unescaping, so that a blank written as "\s" at either end survives.
    const std::string value = UnescapeValue(Trim(line.substr(eq + 1)));
    if (key == "Exec") {
      p.Exec = SplitExec(value);
    } else if (key == "Hidden" && value == "true") {
      p.SwitchedOff = true;
    } else if (key == "X-GNOME-Autostart-enabled" && value == "false") {
      p.SwitchedOff = true;
    }
  }
  return p;
}

Autostart::Autostart(std::shared_ptr<desktop::AutostartFile> file, std::filesystem::path exe)
    : file_(std::move(file)), exe_(exe.string()) {}

base::Result<bool> Autostart::Enabled() {
  auto text = file_->Read();
  if (!text) return base::Fail(base::Wrap("platform: autostart: read the autostart file", text.error()));
  // The outer result tells of a failed read, the inner optional of a missing file.
  if (!*text) return false;
  const Parsed p = Parse(**text);
  // The whole argument list must match byte for byte: an extra argument or another spelling of the
  // path counts as off.
  if (!p.Exec || *p.Exec != std::vector<std::string>{exe_}) return false;
  return !p.SwitchedOff;
}

// Neither branch looks at the present entry first, so turning off also removes one that names
// another executable.
base::Status Autostart::SetEnabled(bool on) {
  if (on) {
    if (auto st = file_->Write(Entry(exe_)); !st) {
      return base::Fail(base::Wrap("platform: autostart: write the autostart file", st.error()));
    }
    return {};
  }
  if (auto st = file_->Remove(); !st) {
    return base::Fail(base::Wrap("platform: autostart: remove the autostart file", st.error()));
  }
  return {};
}

std::shared_ptr<shared::port::Autostart> ForThisProgram() {
  auto exe = xdgautostart::ExecutablePath();
  if (!exe) return nullptr;
  auto file = xdgautostart::New(kFileName);
  if (!file) return nullptr;
  return std::make_shared<Autostart>(std::move(*file), *exe);
}

}  // namespace tovu::autostart
