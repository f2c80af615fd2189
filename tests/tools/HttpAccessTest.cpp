// The pieces of the tools' HTTP endpoints that decide what is safe: the
// Prometheus text's escaping, the bearer token's check, and which listen
// addresses need a token.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/HttpAccess.h"
#include "common/PrometheusText.h"
#include "support/Scratch.h"

namespace {

using tools::PrometheusText;

// Label values escape the backslash, the double quote and the line feed, while HELP text leaves
// quotes alone because it stands unquoted at the end of its line.
TEST(PrometheusTextTest, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string value, label;
  };
  // The fifth row puts all three escapes side by side: backslash, quote, line feed (three
  // characters) become six, each with its own backslash. Escaping in separate passes would double
  // some of them if the backslash did not go first.
  const Case cases[] = {
      {"abcd-1", "abcd-1"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"", ""},
      {"\xe9\xa2\x91", "\xe9\xa2\x91"},  // UTF-8 goes as it is
  };
  for (const Case& c : cases) EXPECT_EQ(PrometheusText::escapeLabelValue(c.value), c.label) << c.value;
  // HELP escapes backslash and line feed only.
  EXPECT_EQ(PrometheusText::escapeHelp("a \"q\" \\ \nb"), "a \"q\" \\\\ \\nb");

  // Repeating family() for a name must not repeat its HELP and TYPE lines, so callers may announce
  // a family before each sample. An empty label list leaves out the braces altogether, and labels
  // keep the order they were given in.
  PrometheusText out;
  out.family("m_total", "counter", "help\nwith a line feed");
  out.family("m_total", "counter", "a second call adds nothing");
  out.sample("m_total", {{"program", "x\"y\nz"}, {"kind", "v"}}, uint64_t{3});
  out.sample("m_total", {}, 1.5);
  EXPECT_EQ(out.text(),
            "# HELP m_total help\\nwith a line feed\n"
            "# TYPE m_total counter\n"
            "m_total{program=\"x\\\"y\\nz\",kind=\"v\"} 3\n"
            "m_total 1.5\n");
}

TEST(PrometheusTextTest, NumbersAndHistograms) {
  // Numbers come out short, without the digits of binary rounding: 0.1 must not read
  // 0.10000000000000001.
  EXPECT_EQ(PrometheusText::number(0.1), "0.1");
  EXPECT_EQ(PrometheusText::number(2.5), "2.5");
  EXPECT_EQ(PrometheusText::number(1e-9), "1e-09");
  EXPECT_EQ(PrometheusText::number(1.0 / 0.0), "+Inf");
  EXPECT_EQ(PrometheusText::number(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(PrometheusText::number(0.0 / 0.0), "NaN");

  PrometheusText out;
  // The bucket counts go in already cumulative and are printed as given: 2 up to 0.001, 5 up to
  // 0.5. Were they added up here, the second bucket would read 7. The total 7 fills both the +Inf
  // bucket and _count, and 1.25 is the sum. No HELP or TYPE appears, since family() was not
  // called.
  out.histogram("h_seconds", {{"program", "p"}}, {0.001, 0.5}, {2, 5}, 7, 1.25);
  EXPECT_EQ(out.text(),
            "h_seconds_bucket{program=\"p\",le=\"0.001\"} 2\n"
            "h_seconds_bucket{program=\"p\",le=\"0.5\"} 5\n"
            "h_seconds_bucket{program=\"p\",le=\"+Inf\"} 7\n"
            "h_seconds_sum{program=\"p\"} 1.25\n"
            "h_seconds_count{program=\"p\"} 7\n");
}

TEST(HttpAccessTest, BearerTokenCheck) {
  struct Case {
    std::string header, token;
    bool ok;
  };
  // The scheme's name matches in either case and may be followed by several blanks, but the token
  // must match exactly: a prefix, an extra character, another case or a trailing line feed all
  // fail.
  const Case cases[] = {
      {"Bearer s3cret", "s3cret", true},
      {"bearer s3cret", "s3cret", true},
      {"BEARER   s3cret", "s3cret", true},
      {"Bearer s3cre", "s3cret", false},
      {"Bearer s3cretx", "s3cret", false},
      {"Bearer S3cret", "s3cret", false},
      {"Bearers3cret", "s3cret", false},
      {"Basic s3cret", "s3cret", false},
      {"s3cret", "s3cret", false},
      {"", "s3cret", false},
      {"Bearer ", "", false},  // no token configured accepts nothing here
      {"Bearer s3cret\n", "s3cret", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::bearerMatches(c.header, c.token), c.ok) << "[" << c.header << "]";
  EXPECT_TRUE(tools::constantTimeEquals("", ""));
  // The explicit length 3 keeps the zero byte inside the string. A comparison that stopped at the
  // zero would take a\0b and a\0c for equal, which the next check rules out.
  EXPECT_TRUE(tools::constantTimeEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(tools::constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(tools::constantTimeEquals("abc", "ab"));
}

TEST(HttpAccessTest, ListenAddressesAndTheTokenRule) {
  struct Case {
    std::string text;
    bool parses;
    std::string host;
    uint16_t port;
    bool loopback;
  };
  // Ports run from 0 to 65535; 65536 must be refused, as it would wrap to 0 in a uint16_t. IPv6
  // needs brackets, which the parsed host no longer has. The rows starting with 127. that are not
  // full IPv4 addresses still parse as hosts but do not count as loopback, so a test of the prefix
  // alone would not do.
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0, true},
      {"127.1.2.3:8081", true, "127.1.2.3", 8081, true},
      {"localhost:65535", true, "localhost", 65535, true},
      {"[::1]:80", true, "::1", 80, true},
      {"0.0.0.0:8081", true, "0.0.0.0", 8081, false},
      {"192.168.1.5:8081", true, "192.168.1.5", 8081, false},
      {"[::]:8081", true, "::", 8081, false},
      {"127.0.0.1.evil.example:80", true, "127.0.0.1.evil.example", 80, false},
      {"127.0.0.256:80", true, "127.0.0.256", 80, false},
      {"127.0.0:80", true, "127.0.0", 80, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1", false, "", 0, false},
      {":8081", false, "", 0, false},
      {"::1:80", false, "", 0, false},
      {"[::1:80", false, "", 0, false},
  };
  for (const Case& c : cases) {
    tools::ListenAddress address;
    std::string why;
    // A mismatch ends the whole test, since the checks below would read an address that was never
    // filled.
    ASSERT_EQ(tools::parseListenAddress(c.text, &address, &why), c.parses) << c.text;
    if (!c.parses) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
    EXPECT_EQ(tools::isLoopbackHost(address.host), c.loopback) << c.text;
    // An empty refusal means the address may be used. Without a token that holds exactly for the
    // loopback rows.
    const std::string refusal = tools::listenRefusal(address, "");
    EXPECT_EQ(refusal.empty(), c.loopback) << c.text;
    if (!c.loopback) {
      EXPECT_NE(refusal.find("--http-token"), std::string::npos) << refusal;
    }
    // With a token, every address that parses is accepted, loopback or not.
    EXPECT_TRUE(tools::listenRefusal(address, "t").empty()) << c.text;
  }
}

TEST(HttpAccessTest, TheTokenFromAFile) {
  testhost::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* name;
    const char* text;  // nullptr: no such file
    bool ok;
    std::string token;
  };
  // Only the first line counts, with the blanks around it cut off: "  s3cret \r" becomes "s3cret".
  // A blank first line is refused rather than skipped, even when a token stands on the second.
  const Case cases[] = {
      {"a line", "s3cret\n", true, "s3cret"},
      {"no line end", "s3cret", true, "s3cret"},
      {"blanks and CR around it", "  s3cret \r\nsecond line\n", true, "s3cret"},
      {"inner blanks stay", "two words\n", true, "two words"},
      {"an empty file", "", false, ""},
      {"a blank first line", " \t\r\ns3cret\n", false, ""},
      {"no file", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/token";
    // All rows share one path, so the previous row's file must go, or the row without a file would
    // read it.
    std::remove(path.c_str());
    // Binary mode keeps CR and LF as written, and the temporary stream closes at the end of the
    // statement, so the file is complete before it is read.
    if (c.text != nullptr) std::ofstream(path, std::ios::binary) << c.text;
    // The starting value shows that a refusal leaves the caller's token untouched.
    std::string token = "unchanged", why;
    EXPECT_EQ(tools::chooseToken("", path, &token, &why), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(token, c.token) << c.name;
    } else {
      EXPECT_EQ(token, "unchanged") << c.name;
      EXPECT_NE(why.find(path), std::string::npos) << c.name << ": " << why;
    }
  }
  std::string token, why;
  // The last row left no file at this path, so the message also shows that the clash of options is
  // reported ahead of the missing file.
  EXPECT_FALSE(tools::chooseToken("given", dir.path() + "/token", &token, &why));
  EXPECT_NE(why.find("do not go together"), std::string::npos) << why;
  EXPECT_TRUE(tools::chooseToken("given", "", &token, &why));
  EXPECT_EQ(token, "given");
}

// What both tools refuse their command line with, in the order they look.
TEST(HttpAccessTest, TheHttpOptionsTogether) {
  testhost::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string tokenFile = dir.path() + "/token";
  std::ofstream(tokenFile, std::ios::binary) << "from-file\n";
  struct Case {
    const char* name;
    std::string http, token, file;
    // nullptr means the endpoints are available; otherwise this text is itself the expected
    // refusal, but only when --http is given.
    const char* unavailable;
    std::string why;  // empty: accepted
    std::string tokenAfter;
  };
  const Case cases[] = {
      {"nothing", "", "", "", nullptr, "", ""},
      {"loopback without a token", "127.0.0.1:0", "", "", nullptr, "", ""},
      {"elsewhere with a token", "0.0.0.0:8081", "t", "", nullptr, "", "t"},
      {"the token from its file", "0.0.0.0:8081", "", tokenFile, nullptr, "", "from-file"},
      {"elsewhere without a token", "0.0.0.0:8081", "", "", nullptr,
       "--http on 0.0.0.0, which is not a loopback address, needs --http-token: the endpoints would be open to the "
       "network",
       ""},
      {"a token without --http", "", "t", "", nullptr, "--http-token needs --http", "t"},
      {"a token file without --http", "", "", tokenFile, nullptr, "--http-token needs --http", "from-file"},
      {"both token options", "127.0.0.1:0", "t", tokenFile, nullptr,
       "--http-token and --http-token-file do not go together", "t"},
      {"a bad address", "127.0.0.1", "", "", nullptr,
       "--http: the address must be ADDR:PORT, e.g. 127.0.0.1:8080: 127.0.0.1", ""},
      {"not in this build", "127.0.0.1:0", "", "", "no endpoints here", "no endpoints here", ""},
      {"not in this build, no --http", "", "", "", "no endpoints here", "", ""},
  };
  for (const Case& c : cases) {
    // The token goes both ways: it enters as the command line's value and may leave as the file's.
    // It is settled before --http is looked at, which is why the row with a file but no --http
    // still ends with from-file.
    std::string token = c.token, why;
    tools::ListenAddress address;
    EXPECT_EQ(tools::checkHttpOptions(c.http, c.file, c.unavailable, &token, &address, &why), c.why.empty())
        << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(token, c.tokenAfter) << c.name;
  }
}

}  // namespace
