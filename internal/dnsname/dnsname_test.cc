/*
 * Checks the DNS text rules mostly through tables of input and expected outcome. Outcome flattens
 * a Result or Status to one string, so a row can state success or the exact error text in the same
 * column. The expected texts are spelled out here rather than taken from the code under test, so a
 * reworded message fails these tests. Composite errors are put together from the same constants,
 * which also pins which check fires first and what is wrapped around it.
 */
#include "internal/dnsname/dnsname.h"

#include <string>

#include <gtest/gtest.h>

namespace dnsname {
namespace {

constexpr const char* kLengthError = "DNS label must contain between 1 and 63 characters";
constexpr const char* kHyphenError = "DNS label must not start or end with a hyphen";
constexpr const char* kCharError = "DNS label contains an invalid character";
constexpr const char* kLabelNonASCII = "DNS label contains an unsupported non-ASCII character";
constexpr const char* kNameNonASCII = "DNS name contains an unsupported non-ASCII character";

// Either the normalised text or the error text of a Result.
std::string Outcome(const errs::Result<std::string>& r) {
  // The prefixes keep the two cases apart: an empty successful result is "ok:", which no error
  // outcome can equal.
  return r ? "ok:" + *r : "err:" + r.error().Message();
}
std::string Outcome(const errs::Status& s) { return s ? "ok" : "err:" + s.error().Message(); }

// "--host--" shows that hyphens in the input are treated like other separators: the leading ones
// find no output yet and the trailing ones meet no further letter, which leaves "host".
TEST(NormalizeLabelTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"My Laptop (2)", "ok:my-laptop-2"},
      {"John's iPhone", "ok:johns-iphone"},
      {"--host--", "ok:host"},
      {"a_b.c", "ok:a-b-c"},
      {"!!!", "ok:"},
      {"", "ok:"},
      {"  \t Office-PC \n", "ok:office-pc"},
      {"a'b", "ok:ab"},
      {"a ' b", "ok:a-b"},       // the apostrophe leaves the pending separator alone
      {"'x'", "ok:x"},
      {"A1...B2", "ok:a1-b2"},
      {"\u00a0host\u3000", "ok:host"},  // Unicode white space is trimmed first
      {"\u212Aitchen", "ok:kitchen"},  // KELVIN SIGN lower-cases to ASCII k
      {"\u0130NBOX", "ok:inbox"},      // I WITH DOT ABOVE lower-cases to ASCII i
      {"Müller", std::string("err:") + kLabelNonASCII},
      {"ü", std::string("err:") + kLabelNonASCII},
      {"host\xff", std::string("err:") + kLabelNonASCII},
      {"中文", std::string("err:") + kLabelNonASCII},
      {std::string(100, 'a'), "ok:" + std::string(100, 'a')},  // no limit of its own
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(NormalizeLabel(c.in)), c.want) << c.in;
}

// "  example.com.  " loses its dot only because white space is trimmed before the dot is looked
// for; " . " shrinks to a lone dot and then to nothing.
TEST(NormalizeFQDNTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Example.COM", "ok:example.com"},
      {"  example.com.  ", "ok:example.com"},
      {"example.com..", "ok:example.com."},  // only one trailing dot is dropped
      {"", "ok:"},
      {" . ", "ok:"},
      {"WWW.EXAMPLE.CO\u212A", "ok:www.example.cok"},
      {"\u0130.example.com", "ok:i.example.com"},
      {"bücher.example", std::string("err:") + kNameNonASCII},
      {"a\xc3", std::string("err:") + kNameNonASCII},
      {"a_b.Example", "ok:a_b.example"},  // not validated here
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(NormalizeFQDN(c.in)), c.want) << c.in;
}

// Lengths 63 and 64 sit on either side of the limit. "Ab" fails because validating does not
// lower-case; that is left to the normalisers.
TEST(ValidateLabelTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a", "ok"},
      {"a-b-0", "ok"},
      {std::string(63, 'a'), "ok"},
      {std::string(64, 'a'), std::string("err:") + kLengthError},
      {"", std::string("err:") + kLengthError},
      {"-ab", std::string("err:") + kHyphenError},
      {"ab-", std::string("err:") + kHyphenError},
      {"-A_", std::string("err:") + kHyphenError},  // hyphen checked before characters
      {"Ab", std::string("err:") + kCharError},
      {"a_b", std::string("err:") + kCharError},
      {"a.b", std::string("err:") + kCharError},
      {"a b", std::string("err:") + kCharError},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ValidateLabel(c.in)), c.want) << c.in;
}

// A name of exactly n bytes made of 63-byte labels and a shorter tail.
std::string NameOfLength(size_t n) {
  std::string name;
  // Each round adds a dot, except at the start, and then up to 63 bytes. For 253 the size goes 63,
  // 127, 191, and the tail gets 253 - 192 = 61 bytes.
  while (name.size() < n) {
    if (!name.empty()) name.push_back('.');
    size_t room = n - name.size();
    // A multiple of 64 leaves no room after the dot and would end the name in one; the lengths
    // used here, 250, 253 and 254, leave 58, 61 and 62 bytes.
    name.append(std::min<size_t>(room, 63), 'a');
  }
  return name;
}

TEST(ValidateFQDNTest, Table) {
  // Checks the helper first, since the boundary rows below mean nothing if its lengths are off.
  ASSERT_EQ(NameOfLength(253).size(), 253u);
  ASSERT_EQ(NameOfLength(254).size(), 254u);
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"example.com", "ok"},
      {"localhost", "ok"},
      {NameOfLength(253), "ok"},
      {NameOfLength(254), "err:DNS name must contain between 1 and 253 characters"},
      {"", "err:DNS name must contain between 1 and 253 characters"},
      {"example.com.", std::string("err:invalid DNS label \"\": ") + kLengthError},
      {".example.com", std::string("err:invalid DNS label \"\": ") + kLengthError},
      {"a..b", std::string("err:invalid DNS label \"\": ") + kLengthError},
      {"www.-x.com", std::string("err:invalid DNS label \"-x\": ") + kHyphenError},
      {"WWW.example.com", std::string("err:invalid DNS label \"WWW\": ") + kCharError},
      {"ok." + std::string(64, 'b'),
       "err:invalid DNS label \"" + std::string(64, 'b') + "\": " + kLengthError},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(ValidateFQDN(c.in)), c.want) << c.in;
}

// The single dot that normalising drops leaves "example.com.", whose last piece is empty.
TEST(ValidateFQDNTest, TwoTrailingDotsAreRefusedAfterNormalising) {
  auto name = NormalizeFQDN("example.com..");
  ASSERT_TRUE(name);
  auto st = ValidateFQDN(*name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), std::string("invalid DNS label \"\": ") + kLengthError);
  // The label's own error stays reachable in the chain.
  ASSERT_EQ(st.error().Unwrap().size(), 1u);
  EXPECT_EQ(st.error().Unwrap()[0].Message(), kLengthError);
}

// The errors quote the whole normalised prefix, not the piece that failed: "Home..Lab" is reported
// as "home..lab". "ä" fails the character check, because this path has no separate ASCII check.
TEST(NormalizeRecordPrefixTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Home.Lab.", "ok:home.lab"},
      {" ", "ok:"},
      {"", "ok:"},
      {"home", "ok:home"},
      {"-x", std::string("err:invalid record prefix \"-x\": ") + kHyphenError},
      {"Home..Lab", std::string("err:invalid record prefix \"home..lab\": ") + kLengthError},
      {"a.b_c", std::string("err:invalid record prefix \"a.b_c\": ") + kCharError},
      {"ä", std::string("err:invalid record prefix \"ä\": ") + kCharError},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(NormalizeRecordPrefix(c.in)), c.want) << c.in;
}

// The wrapper in an error names the stage that failed. The two rows with non-ASCII text have none,
// because errors from normalising the host name or the zone are passed on as they are. In the last
// row each part is valid and only the joined length breaks the limit.
TEST(AutomaticRecordNameTest, Table) {
  struct Case {
    std::string hostname;
    std::string zone;
    std::string prefix;
    std::string want;
  };
  const Case cases[] = {
      {"My Laptop", "Example.COM.", "Home", "ok:my-laptop.home.example.com"},
      {"My Laptop", "Example.COM.", "", "ok:my-laptop.example.com"},
      {"My Laptop", "example.com", "Home.Lab.", "ok:my-laptop.home.lab.example.com"},
      {"!!!", "example.com", "", std::string("err:automatic record hostname: ") + kLengthError},
      {std::string(64, 'h'), "example.com", "",
       std::string("err:automatic record hostname: ") + kLengthError},
      {"Müller", "example.com", "", std::string("err:") + kLabelNonASCII},
      {"host", "exämple.com", "", std::string("err:") + kNameNonASCII},
      {"host", "", "",
       "err:automatic record zone: DNS name must contain between 1 and 253 characters"},
      {"host", "ex_ample.com", "",
       std::string("err:automatic record zone: invalid DNS label \"ex_ample\": ") + kCharError},
      {"host", "example.com", "-x",
       std::string("err:automatic record prefix: invalid record prefix \"-x\": ") + kHyphenError},
      {"host", NameOfLength(250), "",
       "err:automatic record name: DNS name must contain between 1 and 253 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(AutomaticRecordName(c.hostname, c.zone, c.prefix)), c.want)
        << c.hostname << " / " << c.zone << " / " << c.prefix;
  }
}

}  // namespace
}  // namespace dnsname
