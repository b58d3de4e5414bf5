/*
 * Checks that identity, text and payload survive wrapping. Chains are built with Errorf, Wrap and
 * WithPayload, then searched with Is and As, and a last test passes errors through Result.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tovu::base {
namespace {

const Sentinel ErrOuter{"outer failure"};
const Sentinel ErrInner{"inner failure"};
const Sentinel ErrOther{"other failure"};
// Shares its text with ErrInner to prove that sentinels are matched by address and not by wording.
const Sentinel ErrSameText{"inner failure"};

struct SipFinal {
  int code;
  std::string reason;
};

TEST(ErrorTest, IsWalksOneAndTwoWrappedCauses) {
  const Error plain = Error("no identity");
  const Error sentinel = ErrInner;
  const Error wrapped = Errorf("place call: invite: {}", ErrInner);
  const Error deep = Wrap("outer", Wrap("middle", wrapped));
  // Errorf collects both arguments as causes of one error, so the chain branches here instead of
  // nesting.
  const Error both = Errorf("{}: {}", ErrOuter, ErrInner);

  struct Case {
    const char* name;
    // The table holds references, so the errors above must stay alive while the loop runs.
    const Error& err;
    const Sentinel& target;
    bool want;
  } cases[] = {
      {"plain is nothing", plain, ErrInner, false},
      {"sentinel is itself", sentinel, ErrInner, true},
      {"one wrap", wrapped, ErrInner, true},
      {"one wrap, other sentinel", wrapped, ErrOther, false},
      {"three levels deep", deep, ErrInner, true},
      {"two causes: first", both, ErrOuter, true},
      {"two causes: second", both, ErrInner, true},
      {"two causes: neither", both, ErrOther, false},
      {"same text is not the same sentinel", wrapped, ErrSameText, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;
  }
}

TEST(ErrorTest, ErrorfPrintsTextsOfWrappedErrors) {
  const Error inner = Errorf("{}: empty host in {}", ErrInner, "\"sip:\"");
  EXPECT_EQ(inner.Message(), "inner failure: empty host in \"sip:\"");
  EXPECT_EQ(Errorf("{}: {}", ErrOuter, ErrInner).Message(), "outer failure: inner failure");
  EXPECT_EQ(Wrap("invite", inner).Message(), "invite: inner failure: empty host in \"sip:\"");
  EXPECT_EQ(fmt::format("{}", inner), inner.Message());
}

TEST(ErrorTest, AsFindsPayloadThroughChain) {
  // The payload sits two levels down: Wrap puts resp under "invite", and Errorf puts that beside
  // ErrOuter.
  const Error resp = Error("sip: 486 Busy Here").WithPayload(SipFinal{486, "Busy Here"});
  const Error chain = Errorf("{}: {}", ErrOuter, Wrap("invite", resp));

  // The pointer leads into a record shared by the errors, so it is valid while one of them still
  // holds that record.
  const SipFinal* got = As<SipFinal>(chain);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, 486);
  EXPECT_EQ(got->reason, "Busy Here");
  // The lookup goes by exact type, so the int inside SipFinal is not found.
  EXPECT_EQ(As<int>(chain), nullptr);
  EXPECT_EQ(As<SipFinal>(Error(ErrOuter)), nullptr);
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  auto parse = [](int x) -> Result<int> {
    if (x < 0) return Fail(Errorf("{}: negative {}", ErrInner, x));
    return x * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  auto bad = parse(-1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInner));
  EXPECT_EQ(bad.error().Message(), "inner failure: negative -1");
}

}  // namespace
}  // namespace tovu::base
