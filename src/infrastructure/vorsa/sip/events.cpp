/*
 * Turns the text, JSON and XML bodies of events into plain values: mailbox counts, UC events,
 * presence and dialog state. Unreadable input gives an empty optional, except in DecodeUcEnvelope,
 * which falls back to a generic event holding the text. For XML, WalkXml runs expat, whose
 * callbacks keep the open elements in an XmlRun and report to a visitor; the visitor's fields
 * count only once the walk has succeeded. JSON envelopes are measured for size and nesting before
 * they are parsed. Calls share no changing state.
 */
#include "infrastructure/vorsa/sip/events.hpp"

#include <expat.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"

namespace tovu::vorsa::sip {

namespace pres = domain::presence;

namespace {

// Only s is lowered, so the prefix must be passed in lower case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ToLowerAscii(s.substr(0, prefix.size())) == prefix;
}

// A signed decimal at the front of s (leading blanks skipped); advances s.
std::optional<int> ScanInt(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // from_chars reads a minus sign but not a plus, so a plus is stepped over by hand.
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Covers both a missing number and one that does not fit an int.
  if (ec != std::errc()) return std::nullopt;
  // digits views the same buffer as s, so this distance includes a skipped plus sign.
  s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
  return v;
}

// "a/b" at the front of s; what follows is ignored.
std::optional<std::pair<int, int>> ScanPair(std::string_view s) {
  // For "2 / 8 x" this reads 2 and leaves " / 8 x". The blank and the slash are then dropped, 8 is
  // read and " x" is ignored.
  auto a = ScanInt(s);
  if (!a) return std::nullopt;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  auto b = ScanInt(s);
  if (!b) return std::nullopt;
  return std::pair{*a, *b};
}

}  // namespace

// ---------------------------------------------------------------------
// Message summary

std::optional<VoiceCounts> ParseVoiceCounts(std::string_view value) {
  // "2/8 (0/2)" splits into the head "2/8 " and the tail "0/2)", giving 2 new, 8 old, 0 urgent new
  // and 2 urgent old.
  std::string_view head = value;
  std::string_view tail;
  bool has_tail = false;
  if (auto open = value.find('('); open != std::string_view::npos) {
    head = value.substr(0, open);
    tail = value.substr(open + 1);
    has_tail = true;
  }
  auto main = ScanPair(base::TrimSpace(head));
  if (!main) return std::nullopt;
  VoiceCounts c{.New = main->first, .Old = main->second};
  if (has_tail) {
    tail = base::TrimSpace(tail);
    if (!tail.empty() && tail.back() == ')') tail.remove_suffix(1);
    // An unreadable urgent part does not void the main pair; the urgent counts just keep their
    // defaults.
    if (auto urgent = ScanPair(tail)) {
      c.UrgentNew = urgent->first;
      c.UrgentOld = urgent->second;
    }
  }
  // ScanInt accepts signs, so negative numbers get this far. One of them rejects the whole value,
  // urgent counts included.
  if (c.New < 0 || c.Old < 0 || c.UrgentNew < 0 || c.UrgentOld < 0) return std::nullopt;
  return c;
}

// Reads "name: value" lines in any order and skips lines without a colon. When a name is repeated,
// the later readable line wins.
std::optional<port::MwiSummary> ParseMessageSummary(std::string_view body) {
  port::MwiSummary s;
  bool readable = false;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = base::TrimSpace(body.substr(0, nl));
    // On a last line without a line break, the line above took all the rest, and the empty body
    // ends the loop.
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::ToLowerAscii(base::TrimSpace(line.substr(0, colon)));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name == "messages-waiting") {
      s.Waiting = base::ToLowerAscii(value) == "yes";
      // Only this line makes the body a summary. Counts without it yield nothing, while it alone
      // is enough without counts.
      readable = true;
    } else if (name == "voice-message") {
      // A count that cannot be read leaves the summary's fields as they were and does not reject
      // the body.
      if (auto c = ParseVoiceCounts(value)) {
        s.NewCount = c->New;
        s.OldCount = c->Old;
        s.UrgentNew = c->UrgentNew;
        s.UrgentOld = c->UrgentOld;
      }
    }
  }
  if (!readable) return std::nullopt;
  return s;
}

// ---------------------------------------------------------------------
// "qiv-uc" envelope

namespace {

// A text field: absent or null leaves it empty; another type fails.
bool TextField(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent and null pass as in TextField, but one value that is not text fails the whole map.
// Entries copied before it stay in out, so the caller must discard out on failure.
bool TextMap(const nlohmann::json& obj, const char* key, std::map<std::string, std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

// Only targets the page can open safely: web pages and numbers to call.
bool ActionTargetAllowed(std::string_view target) {
  target = base::TrimSpace(target);
  if (target.empty()) return false;
  for (std::string_view scheme : {"http://", "https://", "sip:", "sips:", "tel:"}) {
    // The length check refuses a bare scheme: "tel:" fails and "tel:1" passes.
    if (HasPrefixFold(target, scheme) && target.size() > scheme.size()) return true;
  }
  return false;
}

std::optional<port::UcEvent> DecodeJsonEnvelope(std::string_view body) {
  // Both limits apply before a tree is built. JsonDepth stops counting one level past the limit,
  // which is enough for this comparison.
  if (body.size() > kMaxUcBytes || JsonDepth(body, kMaxUcDepth) > kMaxUcDepth) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value, which the next line
  // tests.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  port::UcEvent ev;
  std::string level;
  // A field of the wrong type rejects the whole envelope, and DecodeUcEnvelope then shows the body
  // as text. Missing fields are accepted.
  if (!TextField(doc, "type", ev.Type) || !TextField(doc, "message", ev.Message) ||
      !TextField(doc, "level", level) || !TextMap(doc, "correlation", ev.Correlation) ||
      !TextMap(doc, "payload", ev.Payload)) {
    return std::nullopt;
  }
  if (auto it = doc.find("actions"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& a : *it) {
      if (a.is_null()) continue;
      if (!a.is_object()) return std::nullopt;
      port::UcAction act;
      if (!TextField(a, "id", act.ID) || !TextField(a, "label", act.Label) || !TextField(a, "target", act.Target)) {
        return std::nullopt;
      }
      // A target that is not allowed costs only this action; the event and its other actions
      // remain. A malformed action, in contrast, rejects the envelope.
      if (ActionTargetAllowed(act.Target)) ev.Actions.push_back(std::move(act));
    }
  }
  ev.Type = std::string(base::TrimSpace(ev.Type));
  // The level is not checked against a list: "WARN" becomes "warn" and an unknown word passes
  // through. Only a blank one turns into "info".
  ev.Level = base::ToLowerAscii(base::TrimSpace(level));
  if (ev.Level.empty()) ev.Level = "info";
  return ev;
}

}  // namespace

// Always returns an event. A body that starts with a brace but fails to decode takes the same path
// as plain text, so its raw JSON becomes the message.
port::UcEvent DecodeUcEnvelope(std::string_view body) {
  body = base::TrimSpace(body);
  if (!body.empty() && body.front() == '{') {
    if (auto ev = DecodeJsonEnvelope(body)) return std::move(*ev);
  }
  port::UcEvent ev;
  ev.Type = "generic";
  ev.Message = std::string(body);
  ev.Level = "info";
  return ev;
}

// ---------------------------------------------------------------------
// XML documents

namespace {

// Receives the elements of a document: names are local (prefix dropped)
// and lower-cased; text is the element's own character data, trimmed.
class XmlVisitor {
 public:
  virtual ~XmlVisitor() = default;
  // The stack runs from the root to the element itself, which is its last entry.
  virtual void Open(const std::vector<std::string>& stack) = 0;
  virtual void Text(const std::vector<std::string>& stack, std::string_view text) = 0;
};

// Reaches the expat callbacks through the user data pointer, so it must live as long as the parse.
// stack and text always have one entry per open element and must be pushed and popped together.
struct XmlRun {
  XML_Parser parser = nullptr;
  XmlVisitor* visitor = nullptr;
  std::vector<std::string> stack;
  std::vector<std::string> text;  // character data of each open element
  bool refused = false;
};

// The parser is created without namespace handling, so names arrive with their prefix: "dm:Person"
// becomes "person".
std::string LocalName(const XML_Char* name) {
  std::string_view n(name);
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return base::ToLowerAscii(n);
}

void Refuse(XmlRun* run) {
  run->refused = true;
  // XML_FALSE makes the stop final rather than a pause that could be resumed.
  XML_StopParser(run->parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* run = static_cast<XmlRun*>(data);
  run->stack.push_back(LocalName(name));
  run->text.emplace_back();
  run->visitor->Open(run->stack);
}

// Text is reported at the end tag, so a child's text comes before its parent's. The visitor runs
// before the pops, while the stack still ends with this element.
void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* run = static_cast<XmlRun*>(data);
  std::string_view t = base::TrimSpace(run->text.back());
  if (!t.empty()) run->visitor->Text(run->stack, t);
  run->stack.pop_back();
  run->text.pop_back();
}

// expat may deliver one run of text in several pieces, so they are collected here and only trimmed
// and reported in OnEnd.
void XMLCALL OnChars(void* data, const XML_Char* s, int len) {
  auto* run = static_cast<XmlRun*>(data);
  if (!run->text.empty()) run->text.back().append(s, static_cast<std::size_t>(len));
}

// A document type declaration is where entity bombs and external entities
// live; presence documents never need one.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Refuse(static_cast<XmlRun*>(data));
}

void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  Refuse(static_cast<XmlRun*>(data));
}

// Feeds the whole document to the visitor; false when it is too large,
// malformed or declares a document type.
bool WalkXml(std::string_view body, XmlVisitor& visitor) {
  if (body.size() > kMaxXmlBytes) return false;
  // The unique_ptr frees the parser on each way out of the function.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                       &XML_ParserFree);
  if (!parser) return false;
  XmlRun run{.parser = parser.get(), .visitor = &visitor, .stack = {}, .text = {}, .refused = false};
  XML_SetUserData(parser.get(), &run);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnChars);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the final piece, so an unclosed element is an error. The visitor may
  // have seen elements before a failure, so its fields mean nothing when the result is false.
  XML_Status st = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  return st == XML_STATUS_OK && !run.refused;
}

// Folds many names into three activities. An unknown name gives nothing, so the visitor goes on
// looking at later elements. The name must already be in lower case.
std::optional<pres::Activity> ActivityNamed(std::string_view name) {
  static const std::map<std::string_view, pres::Activity> table = {
      {"on-the-phone", pres::Activity::OnThePhone}, {"busy", pres::Activity::Busy},
      {"meeting", pres::Activity::Busy},            {"performance", pres::Activity::Busy},
      {"presentation", pres::Activity::Busy},       {"away", pres::Activity::Away},
      {"travel", pres::Activity::Away},             {"sleeping", pres::Activity::Away},
      {"steering", pres::Activity::Away},           {"vacation", pres::Activity::Away},
      {"permanent-absence", pres::Activity::Away},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Accepts an activity as an element inside activities, such as <away/>, or as the text of an
// activity element. The first known one in the document wins.
class PidfVisitor final : public XmlVisitor {
 public:
  void Open(const std::vector<std::string>& stack) override {
    const std::string& name = stack.back();
    if (name == "activities") return;
    if (InsideActivities(stack) && activity == pres::Activity::None) {
      if (auto a = ActivityNamed(name)) activity = *a;
    }
  }
  void Text(const std::vector<std::string>& stack, std::string_view text) override {
    const std::string& name = stack.back();
    if (name == "note") {
      // The first note with text is kept, wherever it stands in the document.
      if (note.empty()) note = std::string(text);
    } else if (name == "basic") {
      std::string v = base::ToLowerAscii(text);
      if (v == "open") {
        basic = pres::Basic::Open;
      } else if (v == "closed" && basic != pres::Basic::Open) {
        basic = pres::Basic::Closed;
      }
    } else if (name == "activity" && activity == pres::Activity::None) {
      if (auto a = ActivityNamed(base::ToLowerAscii(text))) activity = *a;
    }
  }

  pres::Basic basic = pres::Basic::Unknown;
  pres::Activity activity = pres::Activity::None;
  std::string note;

 private:
  static bool InsideActivities(const std::vector<std::string>& stack) {
    // The bound leaves out the last entry, so an element is inside only when one of its ancestors
    // matches, at whatever distance.
    for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
      if (stack[i] == "activities") return true;
    }
    return false;
  }
};

// A document may list several dialogs, so this only gathers which states occurred; ParseDialogInfo
// ranks them afterwards.
class DialogInfoVisitor final : public XmlVisitor {
 public:
  void Open(const std::vector<std::string>& stack) override {
    if (stack.size() == 1 && stack.front() == "dialog-info") is_dialog_info = true;
  }
  void Text(const std::vector<std::string>& stack, std::string_view text) override {
    // <dialog-info><dialog><state>
    if (stack.size() != 3 || stack[1] != "dialog" || stack[2] != "state") return;
    // Other states, "terminated" among them, set no flag and so count as idle.
    std::string v = base::ToLowerAscii(text);
    if (v == "confirmed") {
      confirmed = true;
    } else if (v == "early" || v == "trying" || v == "proceeding") {
      early = true;
    }
  }

  bool is_dialog_info = false;
  bool confirmed = false;
  bool early = false;
};

}  // namespace

// The whole note must match apart from case and outer blanks: "On Hold" gives OnThePhone, while
// "on hold since noon" gives None.
pres::Activity NoteActivity(std::string_view note) {
  std::string n = base::ToLowerAscii(base::TrimSpace(note));
  if (n == "ringing") return pres::Activity::Ringing;
  if (n == "on hold" || n == "on the phone") return pres::Activity::OnThePhone;
  return pres::Activity::None;
}

std::optional<PidfState> ParsePIDF(std::string_view body) {
  PidfVisitor v;
  if (!WalkXml(body, v)) return std::nullopt;
  PidfState st{.Basic = v.basic, .Activity = v.activity};
  // The note is only a fallback: with <away/> and the note "On the phone" the result stays Away.
  if (st.Activity == pres::Activity::None) st.Activity = NoteActivity(v.note);
  // A document that tells neither a basic state nor an activity counts as unreadable, but one of
  // the two is enough.
  if (st.Basic == pres::Basic::Unknown && st.Activity == pres::Activity::None) return std::nullopt;
  return st;
}

std::optional<pres::Call> ParseDialogInfo(std::string_view body) {
  DialogInfoVisitor v;
  if (!WalkXml(body, v) || !v.is_dialog_info) return std::nullopt;
  // Confirmed is tested first, so one call in progress outweighs another that is still ringing. A
  // valid document without such dialogs is Idle, unlike an unreadable one.
  if (v.confirmed) return pres::Call::Confirmed;
  if (v.early) return pres::Call::Early;
  return pres::Call::Idle;
}

// Counts open brackets outside strings and does not check that the text is valid JSON. For
// {"a":["]"]} the result is 2, since the quoted bracket is skipped.
int JsonDepth(std::string_view s, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      // Once past the limit the exact depth no longer matters, so the scan ends at limit plus one.
      if (deepest > limit) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace tovu::vorsa::sip
