/*
 * Tests the codec through Codec, DecodeText and Sniff. The cases go from raw bytes and format
 * names to reading and writing tables, and then to the same for vCards. Sample exports come from
 * the folder named by the TOVU_CONTACTFILE_TESTDATA macro, while the other inputs are built in
 * place. Expected values are whole cards or exact text and error messages, so a change in wording
 * or order shows up here. The round-trip tests tie the two directions together by decoding what
 * was just encoded.
 */
#include "infrastructure/vorsa/contactfile/contactfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.hpp"

// The case tables name only the fields a card sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovu::contacts {
// GoogleTest finds PrintTo by the argument's namespace, so it has to live in tovu::contacts. The
// {:?} form shows line breaks and quotes escaped, and a star marks a primary method.
void PrintTo(const Card& c, std::ostream* os) {
  *os << fmt::format("{{name {:?} org {:?} note {:?} fav {} group {:?} methods [", c.Name, c.Org, c.Note, c.Favorite,
                     c.Group);
  for (const auto& m : c.Methods) *os << fmt::format(" {}:{:?}{}", m.Kind, m.Value, m.Primary ? "*" : "");
  *os << " ]}";
}
void PrintTo(const MethodInput& m, std::ostream* os) { *os << fmt::format("{}:{:?}{}", m.Kind, m.Value, m.Primary ? "*" : ""); }
}  // namespace tovu::contacts

namespace tovu::contactfile {
namespace {

using contacts::Card;
using contacts::ErrFileTooLarge;
using contacts::ErrNotContactFile;
using contacts::MethodInput;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Fixture(const std::string& name) {
  // Binary mode keeps line ends and non-UTF-8 bytes as they are in the file. A missing file reads
  // as empty text and shows up as a decode failure in the test.
  std::ifstream in(std::string(TOVU_CONTACTFILE_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Card> MustDecode(std::string_view data, std::string_view format) {
  auto cards = Codec{}.Decode(data, format);
  // EXPECT, because the ASSERT macros cannot be used in a function that returns a value. After a
  // failure the caller gets an empty list, so tests that index the result check its size first or
  // rely on known input.
  EXPECT_TRUE(cards.has_value()) << cards.error().Message();
  return cards.value_or(std::vector<Card>{});
}

// ---------------------------------------------------------------- entry

TEST(ContactFileText, SizeCeilingIsInclusiveAndCheckedFirst) {
  // The header line takes six bytes, so the text is exactly 16777216 bytes long and still allowed.
  // The one byte added below makes it too large.
  std::string data = "name\r\n" + std::string(contacts::kMaxFileBytes - 6, 'a');
  auto ok = Codec{}.Decode(data, "csv");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1u);
  data.push_back('a');
  // The format is wrong as well, so getting the size error proves which check runs first.
  auto big = Codec{}.Decode(data, "no such format");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), ErrFileTooLarge));
  EXPECT_EQ(big.error().Message(), "contacts: file too large: 16777217 bytes (at most 16777216)");
}

// The third case shows the price of the fallback: the í in "Família" is the bytes C3 AD, which
// become Ã and a soft hyphen because of the single FF at the end. The fourth shows that only the
// leading byte-order mark goes, and the last gives its length so that the NUL byte is kept.
TEST(ContactFileText, InvalidUtf8ReadsTheWholeTextAsWindows1252) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Jos\xE9", "José"},
      {"\x80\x99\x81", "€™\uFFFD"},
      // One stray byte turns every genuine UTF-8 sequence into its two characters.
      {"Família \xFF", "FamÃ\u00ADlia ÿ"},
      {"\xEF\xBB\xBFJosé\xEF\xBB\xBF", "José\uFEFF"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeText(c.in), c.want) << c.in;
}

TEST(ContactFileText, SniffLooksOnlyForALeadingVCard) {
  EXPECT_EQ(Sniff("\xEF\xBB\xBF  begin:vcard\r\n"), "vcard");
  // Shares its first letters with BEGIN:VCARD, so a shorter comparison would take a calendar for a
  // contact file.
  EXPECT_EQ(Sniff("BEGIN:VCALENDAR\r\n"), "csv");
  EXPECT_EQ(Sniff(""), "csv");
  EXPECT_EQ(Sniff("name,phone\r\n"), "csv");
}

TEST(ContactFileText, FormatNamesAreExact) {
  auto dec = Codec{}.Decode("BEGIN:VCARD\r\nEND:VCARD\r\n", "VCARD");
  ASSERT_FALSE(dec.has_value());
  EXPECT_TRUE(base::Is(dec.error(), ErrNotContactFile));
  EXPECT_EQ(dec.error().Message(), "contacts: not a contact file: format \"VCARD\"");
  auto enc = Codec{}.Encode({}, "xml");
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().Message(), "contactfile: format \"xml\"");
  // Only a failed Decode says something about a file; an unknown format given to Encode must not
  // look like one.
  EXPECT_FALSE(base::Is(enc.error(), ErrNotContactFile));
}

// ---------------------------------------------------------------- CSV

TEST(ContactCSV, GoogleStyleExport) {
  auto cards = MustDecode(Fixture("google.csv"), "csv");
  ASSERT_EQ(cards.size(), 2u);
  const Card& ana = cards[0];
  EXPECT_EQ(ana.Name, "Ana Souza");
  EXPECT_EQ(ana.Org, "Acme Ltda");
  EXPECT_EQ(ana.Note, "Met at the fair,\nlikes tea");
  EXPECT_EQ(ana.Group, "Família");
  EXPECT_TRUE(ana.Favorite);
  // In a table the first value of a kind is the primary one: the email and the first of three
  // numbers. The last number begins with an equals sign and must come through as plain text.
  EXPECT_THAT(ana.Methods, ElementsAre(MethodInput{"email", "ana@example.com", true},
                                       MethodInput{"tel", "+55 11 98765-4321", true},
                                       MethodInput{"tel", "+55 11 3333-4444", false},
                                       MethodInput{"tel", "=1+2", false}));
  EXPECT_EQ(cards[1].Name, "Bruno Lima");
  EXPECT_EQ(cards[1].Group, "");
  EXPECT_FALSE(cards[1].Favorite);
}

// The accented names come out right only if the file is read as Windows-1252 and split at
// semicolons.
TEST(ContactCSV, OutlookStyleSemicolonsInWindows1252) {
  auto cards = MustDecode(Fixture("outlook.csv"), "csv");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Name, "José");
  EXPECT_EQ(cards[0].Org, "Padaria São João");
  EXPECT_EQ(cards[0].Note, "cliente \"antigo\"");
  EXPECT_THAT(cards[0].Methods, ElementsAre(MethodInput{"tel", "+55 21 91234-5678", true},
                                            MethodInput{"email", "jose@example.com", true}));
  EXPECT_EQ(cards[1].Name, "Mário");
}

// The separator is chosen by counting in the header outside quotes. In the second case three
// quoted commas lose to two semicolons; in the third, two of each is a tie and the comma wins,
// after which the cell "1;2" gives two numbers.
TEST(ContactCSV, ReadingRules) {
  // In the guard case the apostrophe goes only when it is the cell's first character and a formula
  // sign follows. So "'=SUM(A1)" loses it, "'hello" keeps it, and "  '=x" keeps it too, because
  // the blanks come first and are trimmed later. In the group case the starred entry is passed
  // over and "Amigos" is taken.
  struct Case {
    std::string name, text;
    std::vector<Card> want;
  } cases[] = {
      {"semicolon header with keyword roles", "Nome;Telefone;E-mail\n Ana ;123;a@x\n",
       {{.Name = "Ana", .Methods = {{"tel", "123", true}, {"email", "a@x", true}}}}},
      {"quoted commas do not count", "\"a,b,c,d\";Name;Phone\nx;Ana;1\n", {{.Name = "Ana", .Methods = {{"tel", "1", true}}}}},
      {"comma wins a tie", "Name,Phone;x,y;z\nAna,1;2\n",
       {{.Name = "Ana", .Methods = {{"tel", "1", true}, {"tel", "2", false}}}}},
      {"type, label and display columns have no role; sip prefix beats phone",
       "Name,E-mail 1 - Type,Phone 1 - Type,E-mail Display Name,Sip Phone\nAna,w,x,y,201\n",
       {{.Name = "Ana", .Methods = {{"sip", "201", true}}}}},
      {"guard removed before trimming",
       "Name,Note,Company\n'=SUM(A1),'hello,  '=x\n",
       {{.Name = "=SUM(A1)", .Org = "'=x", .Note = "'hello"}}},
      {"favorite only", "Name,Favorite\n,yes\n", {{.Favorite = true}}},
      {"name parts", "First Name,Middle Name,Last Name\nAna,,Silva\n", {{.Name = "Ana Silva"}}},
      {"first group wins", "Name,Groups,Labels\nAna,* myContacts ::: Amigos ::: Trabalho,Outro\n",
       {{.Name = "Ana", .Group = "Amigos"}}},
      {"ragged rows, blank lines, unclosed quote",
       "Name,Phone\r\n\r\nAna\r\nBia,1,extra\r\n\"Caio,2\n", {{.Name = "Ana"}, {.Name = "Bia", .Methods = {{"tel", "1", true}}},
                                                            {.Name = "Caio,2"}}},
      {"lenient quotes", "Name,Note\nA\"na,\"say \"hi\" now\"\n", {{.Name = "A\"na", .Note = "say \"hi\" now"}}},
      {"NUL bytes are ordinary", std::string("Name\nA\0na\n", 10), {{.Name = std::string("A\0na", 4)}}},
  };
  for (const auto& c : cases) {
    auto got = Codec{}.Decode(c.text, "csv");
    // Stops the whole test at the first case that fails to decode, since *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A table needs at least one column that can identify a contact; middle name, note, group and
// favorite are not enough. Blank lines do not count as a header, so a file of nothing else ends in
// EOF.
TEST(ContactCSV, RefusedFiles) {
  struct Case {
    std::string text;
    // A pointer, so that the comparison is made with the sentinel itself.
    const base::Sentinel* want;
    std::string message;
  } cases[] = {
      {"", &ErrNotContactFile, "contacts: not a contact file: header: EOF"},
      {"\n\n", &ErrNotContactFile, "contacts: not a contact file: header: EOF"},
      {"Middle Name,Note,Group,Favorite\nx,y,z,1\n", &ErrNotContactFile,
       "contacts: not a contact file: no column names a contact"},
  };
  for (const auto& c : cases) {
    auto got = Codec{}.Decode(c.text, "csv");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(base::Is(got.error(), *c.want));
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(ContactCSV, TwentyThousandCardsAndNotOneMore) {
  std::string text = "Name\n";
  // The "," rows have only empty cells and give no card. The text has 40000 rows after the header,
  // but just 20000 of them count towards the limit.
  for (int i = 0; i < contacts::kMaxCards; ++i) text += fmt::format("n{}\n,\n", i);
  EXPECT_EQ(MustDecode(text, "csv").size(), static_cast<std::size_t>(contacts::kMaxCards));
  text += "one more\n";
  // One contact too many refuses the whole file; the first 20000 are not returned.
  auto got = Codec{}.Decode(text, "csv");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrFileTooLarge));
  EXPECT_EQ(got.error().Message(), "contacts: file too large: more than 20000 contacts");
}

TEST(ContactCSV, TenMegabyteLineIsOneCell) {
  // The quote is never closed, so the cell runs to the end of the text. Ten million bytes stay
  // below the file ceiling, and the cell must not be cut.
  std::string text = "Name,Note\nAna,\"" + std::string(10 * 1000 * 1000, 'x');
  auto cards = MustDecode(text, "csv");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Note.size(), 10u * 1000 * 1000);
}

TEST(ContactCSV, WrittenFileGuardsFormulasAndQuotes) {
  std::vector<Card> cards = {
      {.Name = "=HYPERLINK(\"x\")", .Org = "Acme, Inc", .Note = "line 1\nline 2\r\n", .Favorite = true,
       .Group = "@team", .Methods = {{"sip", "sip:1@pbx", true}, {"tel", "+5511", true}, {"tel", "-1", false},
                                    {"email", "a@x", true}, {"xmpp", "ignored", false}}},
      {.Name = " lead", .Note = "\\."},
  };
  auto out = Codec{}.Encode(cards, "csv");
  ASSERT_TRUE(out.has_value());
  // Cells starting with =, @ or + get an apostrophe in front. The two numbers share one cell, so
  // only its start is guarded and "-1" stays bare. A lone line feed becomes CRLF while an existing
  // CRLF stays single. The xmpp method has no column and is left out. " lead" is quoted for its
  // leading blank.
  EXPECT_EQ(*out,
            "\xEF\xBB\xBFname,organization,group,favorite,note,sip,phone,email\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\",\"Acme, Inc\",'@team,true,\"line 1\r\nline 2\r\n\",sip:1@pbx,'+5511; -1,a@x\r\n"
            "\" lead\",,,,\"\\.\",,,\r\n");
}

TEST(ContactCSV, ExportThenImportGivesTheCardsBack) {
  // The methods follow the column order sip, phone, email, with the first of a kind primary,
  // because that is how a table is read back. Another order here would not survive the trip. The
  // note's line feed is written as CRLF and must return as a line feed.
  std::vector<Card> cards = {
      {.Name = "Ana Souza", .Org = "Acme, Inc", .Note = "first\nsecond", .Favorite = true, .Group = "Família",
       .Methods = {{"sip", "sip:ana@pbx", true}, {"tel", "+55 11 1234", true}, {"tel", "=99", false},
                   {"email", "ana@example.com", true}}},
      {.Name = "Bia", .Methods = {{"tel", "200", true}}},
  };
  auto out = Codec{}.Encode(cards, "csv");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(MustDecode(*out, "csv"), cards);
}

// ---------------------------------------------------------------- vCard

TEST(ContactVCard, Version21WithQuotedPrintable) {
  auto cards = MustDecode(Fixture("v21.vcf"), "vcard");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Name, "Ana Souza");
  // A line break that was encoded inside the quoted-printable text stays CRLF; it is not reduced
  // to a line feed.
  EXPECT_EQ(cards[0].Note, "Olá, tudo bem? Linha longa\r\nfim");
  EXPECT_EQ(cards[0].Org, "Padaria São João");
  EXPECT_THAT(cards[0].Methods, ElementsAre(MethodInput{"tel", "+5511987654321", true},
                                            MethodInput{"tel", "1133334444", false}));
  EXPECT_EQ(cards[1].Name, "Bruno Lima");
  // Bruno's only address is not primary. A vCard has to mark the preferred method, whereas a table
  // makes the first one primary.
  EXPECT_THAT(cards[1].Methods, ElementsAre(MethodInput{"email", "bruno@example.com", false}));
}

TEST(ContactVCard, Version30WithGroupsFoldingAndNestedAgent) {
  auto cards = MustDecode(Fixture("v30.vcf"), "vcard");
  // The nested card must not be counted as a contact of its own, nor end the outer one early.
  ASSERT_EQ(cards.size(), 1u);
  const Card& c = cards[0];
  EXPECT_EQ(c.Name, "Carla Prado");
  EXPECT_EQ(c.Group, "Amigos");
  EXPECT_EQ(c.Note,
            "Uma nota muito longa que foi dobrada pelo programa que exportou o cartão, com vírgula; e ponto e "
            "vírgula\nsegunda linha");
  EXPECT_THAT(c.Methods, ElementsAre(MethodInput{"email", "carla@example.com", true},
                                     MethodInput{"tel", "+55 11 90000-1111", true},
                                     MethodInput{"sip", "sip:carla@pbx.example.com", false}));
}

TEST(ContactVCard, Version40) {
  auto cards = MustDecode(Fixture("v40.vcf"), "vcard");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Org, "Acme / Vendas");
  EXPECT_TRUE(cards[0].Favorite);
  // The values keep their tel: and sips: schemes; reading does not normalise them.
  EXPECT_THAT(cards[0].Methods, ElementsAre(MethodInput{"tel", "tel:+55-11-5555-0000", true},
                                            MethodInput{"sip", "sips:davi@pbx.example.com", false},
                                            MethodInput{"sip", "200", false}));
}

TEST(ContactVCard, LineRules) {
  // Wraps the lines in a single card. If decoding does not give exactly one, an empty Card comes
  // back and differs from any expected card with content.
  const auto one = [](const std::string& body) {
    auto cards = MustDecode("BEGIN:VCARD\r\n" + body + "END:VCARD\r\n", "vcard");
    return cards.size() == 1 ? cards[0] : Card{};
  };
  // N lists family, given, middle, prefix and suffix, and the name is put together in spoken
  // order. FN beats N, whether N comes before or after it. "=ZZ" is no hex pair and stays as text.
  // In the ISO-8859-1 case the "=" at the line end joins the lines, and the next line's blank is
  // kept as the space in "Olá mundo". Of two favorite lines the last one counts. The colon inside
  // the quoted parameter does not end the property's head.
  struct Case {
    std::string body;
    Card want;
  } cases[] = {
      {"N:Silva;Ana;Maria;Dra.;Jr.\r\n", {.Name = "Dra. Ana Maria Silva Jr."}},
      {"N:Silva;Ana\r\nFN:Ana S\r\nN:X;Y\r\n", {.Name = "Ana S"}},
      {"TEL;TYPE=HOME:1\r\nTEL;PREF=1:2\r\nTEL;type=cell,pref:3\r\n",
       {.Methods = {{"tel", "1", false}, {"tel", "2", true}, {"tel", "3", true}}}},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:caf=C3=A9\r\n", {.Note = "café"}},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:bad=ZZ\r\n", {.Note = "bad=ZZ"}},
      {"NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Ol=E1=\r\n mundo\r\n", {.Note = "Olá mundo"}},
      {"X-TOVU-FAVORITE:TRUE\r\nX-TOVU-FAVORITE:no\r\n", {}},
      {"no colon here\r\n;:\r\n.:x\r\n", {}},
      {"FN;X-P=\"a:b\":Ana\r\n", {.Name = "Ana"}},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.body), c.want) << c.body;
}

TEST(ContactVCard, RefusedAndTruncatedFiles) {
  auto none = Codec{}.Decode("FN:Ana\r\n", "vcard");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "contacts: not a contact file: no BEGIN:VCARD");
  // A card without END:VCARD is dropped without an error, so a cut-off file gives the cards that
  // were complete. An empty list is therefore a valid result, unlike a text with no BEGIN:VCARD at
  // all.
  EXPECT_TRUE(MustDecode("BEGIN:VCARD\r\nFN:Ana\r\n", "vcard").empty());
  EXPECT_EQ(MustDecode("junk\r\nBEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:B\r\n", "vcard").size(), 1u);

  std::string many;
  for (int i = 0; i < contacts::kMaxCards; ++i) many += "BEGIN:VCARD\nFN:x\nEND:VCARD\n";
  EXPECT_EQ(MustDecode(many, "vcard").size(), static_cast<std::size_t>(contacts::kMaxCards));
  // The extra card has no properties and still counts towards the limit, unlike an empty table
  // row.
  many += "BEGIN:VCARD\nEND:VCARD\n";
  auto over = Codec{}.Decode(many, "vcard");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrFileTooLarge));
  EXPECT_EQ(over.error().Message(), "contacts: file too large: more than 20000 contacts");
}

TEST(ContactVCard, WriterFoldsAt75OctetsOnCharacterBoundaries) {
  auto ascii = Codec{}.Encode({{.Name = std::string(100, 'a')}}, "vcard");
  ASSERT_TRUE(ascii.has_value());
  // "FN:" and 72 letters fill the 75 bytes. The other 28 follow on a line that starts with one
  // blank, which marks the continuation.
  EXPECT_THAT(*ascii, HasSubstr("\r\nFN:" + std::string(72, 'a') + "\r\n " + std::string(28, 'a') + "\r\n"));

  std::string wide;
  // Two bytes per character make 120 bytes, so the name has to be folded, and a cut in the wrong
  // place would split a character.
  for (int i = 0; i < 60; ++i) wide += "é";
  auto out = Codec{}.Encode({{.Name = wide}}, "vcard");
  ASSERT_TRUE(out.has_value());
  std::size_t start = 0;
  while (start < out->size()) {
    const auto end = out->find("\r\n", start);
    // The last line must end in CRLF as well, or the search fails here.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out->substr(start, end - start);
    EXPECT_LE(line.size(), 75u);
    // A split character would leave invalid UTF-8 on both sides of the fold, so checking the lines
    // one by one is enough to find it.
    EXPECT_TRUE(base::ValidUtf8(line.starts_with(' ') ? line.substr(1) : line)) << line;
    start = end + 2;
  }
  EXPECT_EQ(MustDecode(*out, "vcard")[0].Name, wide);
}

TEST(ContactVCard, WrittenCardsReadBack) {
  std::vector<Card> cards = {
      {.Name = "Ana; Souza", .Org = "Acme", .Note = "a\r\nb, c; d\\", .Favorite = true, .Group = "Família",
       .Methods = {{"sip", "sip:ana@pbx", true}, {"tel", "+55 11", true}, {"email", "a@x", false}}},
      {.Name = "Bia"},
  };
  auto out = Codec{}.Encode(cards, "vcard");
  ASSERT_TRUE(out.has_value());
  // Line breaks, commas, semicolons and backslashes are escaped in text values. The CRLF in the
  // note turns into a single \n escape.
  EXPECT_THAT(*out, HasSubstr("NOTE:a\\nb\\, c\\; d\\\\\r\nX-TOVU-FAVORITE:TRUE\r\nEND:VCARD\r\n"));
  // Only primary methods carry PREF, so the email, set to false above, goes out without it.
  EXPECT_THAT(*out, HasSubstr("X-SIP;TYPE=PREF:sip:ana@pbx\r\nTEL;TYPE=VOICE,PREF:+55 11\r\nEMAIL;TYPE=INTERNET:a@x\r\n"));
  // The escape cannot tell CRLF from a lone line feed, so the note comes back with the latter and
  // the expected card is adjusted before the comparison.
  cards[0].Note = "a\nb, c; d\\";
  EXPECT_EQ(MustDecode(*out, "vcard"), cards);
  EXPECT_EQ(*Codec{}.Encode({}, "vcard"), "");
}

}  // namespace
}  // namespace tovu::contactfile
