// The canonical form against an independent canonicaliser (a Node script that
// writes random documents noisily and canonically from the same tree).
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/release/wire/wire.hpp"

namespace tovu::wire {
namespace {

// Passed to the script and compared with the number of documents read back, so the two cannot
// drift apart.
constexpr int kDocuments = 10000;

std::string NodePath() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Returns whatever was read, and an empty string when the command cannot be started. The exit
// status is not reported; a run that ends early shows up as too few documents.
std::string RunAndRead(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(CanonicalCrossCheck, AgreesWithAnIndependentCanonicaliserByteForByte) {
  const std::string node = NodePath();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  const std::string script = std::string(TOVU_WIRE_TESTDATA) + "/canonical_gen.mjs";
  const std::string out = RunAndRead("'" + node + "' '" + script + "' " + std::to_string(kDocuments) + " 20260101");

  int documents = 0;
  int mismatches = 0;
  std::size_t pos = 0;
  // A record is a line with two byte lengths, then the document and its canonical form with
  // nothing between them. After "12 5" and its line break come 17 bytes, then the next record.
  while (pos < out.size()) {
    const std::size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos) << "framing at byte " << pos;
    std::size_t doc_len = 0, want_len = 0;
    ASSERT_EQ(std::sscanf(out.substr(pos, eol - pos).c_str(), "%zu %zu", &doc_len, &want_len), 2);
    // Must come before the two views are made, since they trust these lengths.
    ASSERT_LE(eol + 1 + doc_len + want_len, out.size());
    const std::string_view doc(out.data() + eol + 1, doc_len);
    const std::string_view want(out.data() + eol + 1 + doc_len, want_len);
    pos = eol + 1 + doc_len + want_len;
    ++documents;
    auto got = Canonical(doc);
    if (!got || *got != want) {
      // Prints the first five mismatches only, but counts them all.
      if (++mismatches <= 5) {
        ADD_FAILURE() << "document " << documents << ": " << doc << "\nwant " << want << "\ngot  "
                      << (got ? *got : got.error().Message());
      }
    }
  }
  EXPECT_EQ(documents, kDocuments);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tovu::wire
