// Contact tables: a forgiving reader (guessed delimiter, trilingual headers,
// several values to a cell) and a fixed writer whose cells can never start a
// spreadsheet formula.
#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "infrastructure/vorsa/contactfile/internal.hpp"

namespace tovu::contactfile::detail {
namespace {

// Turns delimited text into contact cards and cards into comma-separated text. On the way in, the
// delimiter is guessed from the first line, Reader cuts rows, HeaderRole gives every header cell a
// Role, and CardFromRow applies those roles to later rows by column position. On the way out, each
// card becomes eight cells that pass through Guard before WriteRow quotes them where needed. kSip,
// kPhone and kEmail must stay adjacent and in this order, because CardFromRow subtracts kSip from
// a role to index its table of kinds.
enum Role { kNone, kName, kFirst, kMiddle, kLast, kOrg, kNote, kGroup, kFavorite, kSip, kPhone, kEmail };

// Built on the first call and never freed. Lookups compare whole keys, so an entry must be spelled
// exactly as Fold followed by CollapseSpace would leave the header cell.
const std::unordered_map<std::string, Role>& Dictionary() {
  static const auto* dict = [] {
    auto* d = new std::unordered_map<std::string, Role>;
    const std::pair<Role, std::vector<const char*>> rows[] = {
        {kName, {"name", "display name", "full name", "nome", "nome completo", "nombre", "nombre completo", "contato"}},
        {kFirst, {"first name", "given name", "primeiro nome", "nome proprio"}},
        {kMiddle, {"middle name", "additional name", "nome do meio"}},
        {kLast, {"last name", "family name", "surname", "sobrenome", "apellido", "apellidos"}},
        {kOrg,
         {"organization", "company", "empresa", "organizacao", "organization 1 - name", "organisation",
          "organizacion"}},
        {kNote, {"note", "notes", "notas", "observacao", "observacoes", "obs", "anotacoes"}},
        {kGroup,
         {"group", "groups", "grupo", "grupos", "group membership", "labels", "categories", "categorias"}},
        {kFavorite, {"favorite", "favorito", "favorita"}},
        {kSip, {"sip", "sip uri", "sip address", "ramal", "extension", "extensao", "extension number"}},
    };
    for (const auto& [role, keys] : rows) {
      for (const char* k : keys) d->emplace(k, role);
    }
    return d;
  }();
  return *dict;
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

// The exact lookup comes first so that "display name" is found before "display" rules a column
// out. The rejecting words come before the email and phone words: "phone 1 - type" yields kNone,
// while "phone 1 - value" yields kPhone.
Role HeaderRole(std::string_view cell) {
  const std::string key = CollapseSpace(contact::Fold(cell));
  if (auto it = Dictionary().find(key); it != Dictionary().end()) return it->second;
  if (ContainsAny(key, {"type", "tipo", "label", "rotulo", "etiqueta", "display", "phonetic"})) return kNone;
  if (ContainsAny(key, {"e-mail", "email", "correo"})) return kEmail;
  if (key.starts_with("sip")) return kSip;
  // "tel" must be the whole key; as a substring it would also match "hotel".
  if (ContainsAny(key, {"phone", "telefone", "telefono", "celular", "mobile", "fax", "fone"}) || key == "tel") {
    return kPhone;
  }
  return kNone;
}

// Delimiters inside quotes do not count. A tie keeps the comma, or the semicolon over the tab:
// name;"a,b";email has two semicolons and no counted comma, so ';' is returned.
char Delimiter(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl != text.npos) text = text.substr(0, nl);
  bool quoted = false;
  int comma = 0, semi = 0, tab = 0;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      comma += c == ',';
      semi += c == ';';
      tab += c == '\t';
    }
  }
  char best = ',';
  int count = comma;
  if (semi > count) best = ';', count = semi;
  if (tab > count) best = '\t';
  return best;
}

// A lenient table reader: quotes inside cells are ordinary characters, an
// unclosed quote runs to the end of the text, rows may have any length, CR LF
// and LF end rows, blank lines are skipped.
class Reader {
 public:
  Reader(std::string_view text, char delim) : s_(text), delim_(delim) {}

  // Replaces row with the next record and returns false once nothing but blank lines is left. pos_
  // carries the place from call to call.
  bool Next(std::vector<std::string>& row) {
    row.clear();
    // Blank lines.
    while (pos_ < s_.size() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && At(pos_ + 1) == '\n'))) {
      pos_ += s_[pos_] == '\r' ? 2 : 1;
    }
    if (pos_ >= s_.size()) return false;
    for (;;) {
      std::string cell;
      bool end_of_row = false;
      // pos_ is inside the text on every pass through here. A cell is quoted only if the quote is
      // its very first character.
      if (s_[pos_] == '"') {
        ++pos_;
        for (;;) {
          if (pos_ >= s_.size()) {
            end_of_row = true;
            break;
          }
          const char c = s_[pos_];
          // The character after a quote decides its meaning. With a comma as delimiter, "a"b",c
          // gives the cell a"b: the quote before b is literal, the one before the comma closes the
          // cell.
          if (c == '"') {
            const char n = At(pos_ + 1);
            if (n == '"') {
              cell.push_back('"');
              pos_ += 2;
            } else if (n == delim_) {
              pos_ += 2;
              break;
            } else if (n == '\n' || (n == '\0' && pos_ + 1 >= s_.size())) {
              pos_ += 2;
              end_of_row = true;
              break;
            } else if (n == '\r' && At(pos_ + 2) == '\n') {
              pos_ += 3;
              end_of_row = true;
              break;
            } else {
              cell.push_back('"');
              ++pos_;
            }
          } else if (c == '\r' && At(pos_ + 1) == '\n') {
            // Line breaks within a quoted cell are stored as a bare LF; WriteCell expands them
            // again.
            cell.push_back('\n');
            pos_ += 2;
          } else {
            cell.push_back(c);
            ++pos_;
          }
        }
      } else {
        for (;;) {
          if (pos_ >= s_.size()) {
            end_of_row = true;
            break;
          }
          const char c = s_[pos_];
          if (c == delim_) {
            ++pos_;
            break;
          }
          if (c == '\n') {
            ++pos_;
            end_of_row = true;
            break;
          }
          if (c == '\r' && At(pos_ + 1) == '\n') {
            pos_ += 2;
            end_of_row = true;
            break;
          }
          cell.push_back(c);
          ++pos_;
        }
      }
      row.push_back(std::move(cell));
      if (end_of_row) return true;
      // Must be caught here, because the next pass would read s_[pos_] without a check.
      if (pos_ >= s_.size()) {
        row.emplace_back();  // a delimiter at the very end opens one more, empty cell
        return true;
      }
    }
  }

 private:
  char At(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // Not owned: the text must outlive the reader.
  std::string_view s_;
  char delim_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kGuardChars = "=+-@\t\r";

// Undoes Guard: '+55 becomes +55, while 'tis keeps its apostrophe because t is not a guard
// character.
std::string_view Unguard(std::string_view cell) {
  if (cell.size() >= 2 && cell[0] == '\'' && kGuardChars.find(cell[1]) != kGuardChars.npos) cell.remove_prefix(1);
  return cell;
}

std::string Guard(const std::string& cell) {
  if (!cell.empty() && kGuardChars.find(cell[0]) != kGuardChars.npos) return "'" + cell;
  return cell;
}

bool Truthy(std::string_view cell) {
  const std::string v = base::ToLowerAscii(base::TrimSpace(cell));
  return v == "1" || v == "x" || v == "si" || v == "sim" || v == "yes" || v == "true";
}

// The first plain label, and whether a "* starred" part is present.
std::pair<std::string, bool> GroupCell(std::string_view cell) {
  std::string label;
  bool starred = false;
  std::size_t start = 0;
  for (;;) {
    // "* myContacts ::: Friends ::: * starred" gives the label Friends and true; other parts that
    // begin with "* " are passed over.
    const auto at = cell.find(":::", start);
    const std::string_view part = base::TrimSpace(cell.substr(start, at == cell.npos ? cell.npos : at - start));
    if (!part.empty()) {
      if (base::ToLowerAscii(part) == "* starred") {
        starred = true;
      } else if (!part.starts_with("* ") && label.empty()) {
        label = part;
      }
    }
    if (at == cell.npos) break;
    start = at + 3;
  }
  return {label, starred};
}

// Cuts at ":::", semicolon, comma and line feed, trims the pieces and drops empty ones, so "111;
// ,222" gives 111 and 222.
std::vector<std::string> SplitValues(std::string_view cell) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    const auto t = base::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
  };
  for (std::size_t i = 0; i < cell.size(); ++i) {
    if (cell.substr(i, 3) == ":::") {
      flush();
      // The loop's own increment takes the third colon.
      i += 2;
    } else if (cell[i] == ';' || cell[i] == ',' || cell[i] == '\n') {
      flush();
    } else {
      piece.push_back(cell[i]);
    }
  }
  flush();
  return out;
}

bool Empty(const contacts::Card& c) {
  return c.Name.empty() && c.Org.empty() && c.Note.empty() && c.Group.empty() && !c.Favorite && c.Methods.empty();
}

// Cells beyond the header are ignored and missing ones leave their fields unset. When a role
// occurs in several columns, the last non-empty name, organization or note wins, the first group
// label is kept, and the favorite mark stays once set.
contacts::Card CardFromRow(const std::vector<std::string>& row, const std::vector<Role>& roles) {
  contacts::Card card;
  std::array<std::string, 3> parts;  // first, middle, last
  bool seen[3] = {false, false, false};
  const std::size_t n = std::min(row.size(), roles.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Unguard goes first: a guarded cell may hold a tab right after the apostrophe, and trimming
    // can reach that tab only once the apostrophe is gone.
    const std::string_view cell = base::TrimSpace(Unguard(row[i]));
    if (cell.empty()) continue;
    switch (roles[i]) {
      case kName: card.Name = cell; break;
      case kOrg: card.Org = cell; break;
      case kNote: card.Note = cell; break;
      case kFirst: parts[0] = cell; break;
      case kMiddle: parts[1] = cell; break;
      case kLast: parts[2] = cell; break;
      case kGroup: {
        auto [label, starred] = GroupCell(cell);
        if (card.Group.empty()) card.Group = label;
        card.Favorite = card.Favorite || starred;
        break;
      }
      case kFavorite: card.Favorite = card.Favorite || Truthy(cell); break;
      case kSip:
      case kPhone:
      case kEmail: {
        const int k = roles[i] - kSip;
        static constexpr const char* kKinds[] = {"sip", "tel", "email"};
        // seen lasts for the whole row, so one value per kind is primary: phone columns "111, 222"
        // and "333" mark only 111.
        for (auto& v : SplitValues(cell)) {
          card.Methods.push_back({kKinds[k], std::move(v), !seen[k]});
          seen[k] = true;
        }
        break;
      }
      case kNone: break;
    }
  }
  // A full-name column takes precedence over the parts. Collapsing closes the gap of an absent
  // part: "Ana", "" and "Silva" give "Ana Silva".
  if (card.Name.empty()) card.Name = CollapseSpace(fmt::format("{} {} {}", parts[0], parts[1], parts[2]));
  return card;
}

void WriteCell(std::string& out, const std::string& cell) {
  // The delimiter written is always a comma, so semicolons and tabs need no quotes. The emptiness
  // test keeps DecodeRune from being called without a character.
  const bool quote = cell == "\\." || cell.find_first_of(",\"\r\n") != cell.npos ||
                     (!cell.empty() && base::IsSpaceRune(base::DecodeRune(cell).rune));
  if (!quote) {
    out += cell;
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\n') {
      // Dropping CR and expanding LF gives one CR LF for either form of line break; a CR on its
      // own disappears.
      out += "\r\n";
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void WriteRow(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteCell(out, cells[i]);
  }
  out += "\r\n";
}

// SplitValues cuts this text apart again at the semicolons. The primary flag is not written; on
// reading, the first value of a kind becomes primary.
std::string Join(const contacts::Card& c, std::string_view kind) {
  std::string out;
  for (const auto& m : c.Methods) {
    if (m.Kind != kind) continue;
    if (!out.empty()) out += "; ";
    out += m.Value;
  }
  return out;
}

}  // namespace

base::Result<std::vector<contacts::Card>> DecodeCSV(std::string_view text) {
  Reader reader(text, Delimiter(text));
  std::vector<std::string> row;
  if (!reader.Next(row)) return base::Fail(base::Errorf("{}: header: EOF", contacts::ErrNotContactFile));
  std::vector<Role> roles;
  bool names = false;
  for (const auto& cell : row) {
    const Role r = HeaderRole(cell);
    roles.push_back(r);
    // Middle name, note, group and favorite columns do not make a table a contact list by
    // themselves.
    names = names || r == kName || r == kFirst || r == kLast || r == kOrg || r == kSip || r == kPhone || r == kEmail;
  }
  if (!names) return base::Fail(base::Errorf("{}: no column names a contact", contacts::ErrNotContactFile));
  std::vector<contacts::Card> cards;
  while (reader.Next(row)) {
    auto card = CardFromRow(row, roles);
    if (Empty(card)) continue;
    // Tested before the push, so exactly kMaxCards cards are accepted and one more fails the whole
    // import instead of cutting it short. Empty rows do not count.
    if (cards.size() == static_cast<std::size_t>(contacts::kMaxCards)) {
      return base::Fail(base::Errorf("{}: more than {} contacts", contacts::ErrFileTooLarge, contacts::kMaxCards));
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

std::string EncodeCSV(const std::vector<contacts::Card>& cards) {
  std::string out = "\xEF\xBB\xBF";
  WriteRow(out, {"name", "organization", "group", "favorite", "note", "sip", "phone", "email"});
  for (const auto& c : cards) {
    // The order must match the header row above, as columns are tied to their names by position
    // alone.
    std::vector<std::string> cells = {c.Name, c.Org, c.Group, c.Favorite ? "true" : "", c.Note,
                                      Join(c, "sip"), Join(c, "tel"), Join(c, "email")};
    for (auto& cell : cells) cell = Guard(cell);
    WriteRow(out, cells);
  }
  return out;
}

}  // namespace tovu::contactfile::detail
