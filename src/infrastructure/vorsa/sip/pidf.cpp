// The PIDF document of the user's own presence, as published.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "infrastructure/vorsa/sip/events.hpp"

namespace tovu::vorsa::sip {

namespace {

// Writes the XML by hand as one string. BuildPIDF passes the entity and the note through
// XmlEscape, which in turn asks this test which characters XML 1.0 allows; activity names come
// from a fixed list and need no escaping. No state is kept, so equal input gives an equal
// document.
bool XmlChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

std::string_view ActivityName(domain::presence::Activity a) {
  using A = domain::presence::Activity;
  // Ringing counts as being on the phone. An empty name for the rest makes BuildPIDF leave out the
  // whole person element.
  switch (a) {
    case A::Ringing:
    case A::OnThePhone:
      return "on-the-phone";
    case A::Busy:
      return "busy";
    case A::Away:
      return "away";
    default:
      return {};
  }
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    // Each round must consume the bytes just decoded, or the loop would not end.
    text.remove_prefix(d.width);
    switch (d.rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Tab and line ends are written as references because a parser turns literal ones in an
      // attribute, such as entity, into spaces.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      // A character XML forbids, such as U+0001, becomes U+FFFD; left in, it would make the whole
      // document unreadable to a strict parser.
      default: base::AppendUtf8(out, XmlChar(d.rune) ? d.rune : base::kReplacementChar);
    }
  }
  return out;
}

std::string BuildPIDF(std::string_view entity, bool open, domain::presence::Activity activity, std::string_view note) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  doc += fmt::format(
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
      "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"{}\">\r\n",
      XmlEscape(entity));
  doc += fmt::format(" <tuple id=\"tovu-phone\"><status><basic>{}</basic></status></tuple>\r\n", open ? "open" : "closed");
  if (std::string_view name = ActivityName(activity); !name.empty()) {
    doc += fmt::format(" <dm:person id=\"person\"><rpid:activities><rpid:{}/></rpid:activities></dm:person>\r\n", name);
  }
  if (!note.empty()) doc += fmt::format(" <note>{}</note>\r\n", XmlEscape(note));
  doc += "</presence>\r\n";
  return doc;
}

}  // namespace tovu::vorsa::sip
