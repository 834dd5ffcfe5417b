#include "desktop_core/credentials/base_url.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

namespace brim {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kInvalid = "backend base URL is invalid";
constexpr std::string_view kPlaintext = "plaintext backend URLs are permitted only on loopback";
constexpr std::string_view kNotOrigin = "backend base URL must contain only an origin";

// `want` is the returned text when `error` is empty, else the expected message.
struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view want;
  std::string_view error = {};
};

Case ok(std::string_view name, std::string_view input, std::string_view want) {
  return {name, input, want};
}
Case refused(std::string_view name, std::string_view input, std::string_view message) {
  return {name, input, {}, message};
}

void expect_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = validate_backend_base_url(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": refused with " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": accepted as " << *got;
      EXPECT_EQ(got.error(), (CoreError{"invalid_base_url", std::string(c.error)})) << c.name;
    }
  }
}

TEST(BaseUrlTest, AcceptedTextLosesOnlyItsTrailingSlashes) {
  const Case cases[] = {
      ok("https origin", "https://api.brimvellion.com", "https://api.brimvellion.com"),
      ok("one trailing slash", "https://api.example.com/", "https://api.example.com"),
      ok("port and slash", "https://api.example.com:8443/", "https://api.example.com:8443"),
      ok("default port stays", "https://api.example.com:443", "https://api.example.com:443"),
      ok("localhost, port, one slash", "http://localhost:3000/", "http://localhost:3000"),
      ok("localhost, port, three slashes", "http://localhost:3000///", "http://localhost:3000"),
      ok("capitals kept", "HTTPS://API.Example.COM/", "HTTPS://API.Example.COM"),
      ok("capital loopback name", "HTTP://LocalHost:8080", "HTTP://LocalHost:8080"),
      ok("empty port", "http://localhost:/", "http://localhost:"),
      ok("highest port", "https://example.com:65535", "https://example.com:65535"),
      ok("trailing dot of a domain", "https://example.com./", "https://example.com."),
      ok("non-ASCII host as typed", "https://bücher.de/", "https://bücher.de"),
      ok("ACE host", "https://xn--bcher-kva.de", "https://xn--bcher-kva.de"),
      ok("hyphens are not checked", "https://-bücher-.de", "https://-bücher-.de"),
      ok("hyphens in positions 3 and 4", "https://ab--ü.de", "https://ab--ü.de"),
      ok("IPv4 https host", "https://192.0.2.10:8443/", "https://192.0.2.10:8443"),
      ok("IPv6 https host", "https://[2001:db8::1]/", "https://[2001:db8::1]"),
  };
  expect_cases(cases);
}

TEST(BaseUrlTest, PlaintextOnlyTowardsTheLoopbackHost) {
  const Case cases[] = {
      ok("localhost", "http://localhost", "http://localhost"),
      ok("127.0.0.1 with port", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"),
      ok("IPv6 loopback", "http://[::1]:8080/", "http://[::1]:8080"),
      ok("IPv6 loopback written in full", "http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]"),
      ok("short IPv4 form", "http://127.1", "http://127.1"),
      ok("hexadecimal IPv4 parts", "http://0x7f.0.0.1", "http://0x7f.0.0.1"),
      ok("octal IPv4 parts", "http://0177.0.0.01", "http://0177.0.0.01"),
      ok("one 32-bit number", "http://2130706433", "http://2130706433"),
      refused("other 127 address", "http://127.0.0.2", kPlaintext),
      refused("top of the 127 network", "http://127.255.255.255:8080", kPlaintext),
      refused("unspecified IPv4", "http://0.0.0.0:8080", kPlaintext),
      refused("unspecified IPv6", "http://[::]:8080", kPlaintext),
      refused("IPv4-mapped loopback", "http://[::ffff:127.0.0.1]", kPlaintext),
      refused("public host", "http://api.example.com", kPlaintext),
      refused("subdomain of localhost", "http://app.localhost", kPlaintext),
      refused("localhost with trailing dot", "http://localhost.:3000", kPlaintext),
      refused("127.0.0.1 with trailing dot", "http://127.0.0.1.:3000", kPlaintext),
      refused("localhost in full-width letters", "http://ｌｏｃａｌｈｏｓｔ", kPlaintext),
      refused("percent-escaped localhost", "http://%6cocalhost", kPlaintext),
      refused("ftp towards localhost", "ftp://localhost", kPlaintext),
      refused("ws towards localhost", "ws://localhost:8080/", kPlaintext),
      refused("wss", "wss://api.example.com", kPlaintext),
      refused("file", "file:///tmp/x", kPlaintext),
      refused("non-special scheme", "brim://api.example.com", kPlaintext),
      // Without "//" the text before the colon is a scheme.
      refused("host and port without scheme", "localhost:3000", kPlaintext),
      // The scheme is checked before the rest of the origin.
      refused("plaintext with a path", "http://api.example.com/v1", kPlaintext),
      refused("ftp with user, query, fragment", "ftp://u@localhost/a?b#c", kPlaintext),
  };
  expect_cases(cases);
}

TEST(BaseUrlTest, OnlyAnOriginIsAccepted) {
  const Case cases[] = {
      refused("path", "https://api.example.com/v1", kNotOrigin),
      refused("path with trailing slash", "https://api.example.com/v1/", kNotOrigin),
      refused("lone question mark", "https://api.example.com?", kNotOrigin),
      refused("lone hash", "https://api.example.com#", kNotOrigin),
      refused("query after slash", "https://api.example.com/?a=1", kNotOrigin),
      refused("user and password", "https://user:secret@api.example.com", kNotOrigin),
      refused("user only", "https://user@api.example.com/", kNotOrigin),
      refused("empty user information", "https://@api.example.com", kNotOrigin),
      refused("user on loopback", "http://user@localhost:3000", kNotOrigin),
      // These paths resolve to "/", but the text would still carry them.
      refused("dot segment", "https://api.example.com/.", kNotOrigin),
      refused("escaped dot segment", "https://api.example.com/%2E", kNotOrigin),
      refused("segment and parent", "https://api.example.com/v1/..", kNotOrigin),
      refused("backslash as path", "https://api.example.com\\", kNotOrigin),
  };
  expect_cases(cases);
}

TEST(BaseUrlTest, TextsThatAreNotAbsoluteUrlsAreInvalid) {
  const Case cases[] = {
      refused("empty", "", kInvalid),
      refused("only slashes", "///", kInvalid),
      refused("host without scheme", "api.example.com", kInvalid),
      refused("scheme-relative", "//api.example.com", kInvalid),
      refused("scheme starting with a digit", "1https://api.example.com", kInvalid),
      refused("no host", "https://", kInvalid),
      refused("port without host", "https://:443", kInvalid),
      refused("user without host", "https://user@", kInvalid),
      refused("port too large", "https://api.example.com:65536", kInvalid),
      refused("port not a number", "https://api.example.com:44a", kInvalid),
      refused("space in host", "https://api example.com", kInvalid),
      refused("forbidden host character", "https://api<example>.com", kInvalid),
      refused("escaped percent in host", "https://api%25.com", kInvalid),
      refused("IPv4 part too large", "https://256.0.0.1", kInvalid),
      refused("five IPv4 parts", "https://1.2.3.4.5", kInvalid),
      refused("not an octal part", "https://1.2.3.09", kInvalid),
      refused("IPv4 beyond 32 bits", "https://4294967296", kInvalid),
      refused("domain ending in a number", "https://example.123", kInvalid),
      refused("unclosed IPv6", "https://[::1", kInvalid),
      refused("IPv6 with zone", "https://[fe80::1%25eth0]", kInvalid),
      refused("short IPv6", "https://[1:2]", kInvalid),
      refused("bad punycode", "https://xn--a.example", kInvalid),
      refused("joiner outside its context", "https://a\u200db.example", kInvalid),
      refused("mixed directions in a label", "https://a\u05d0.example", kInvalid),
      refused("mapped to a solidus", "https://a\uff0fb.example", kInvalid),
      refused("bad host of another scheme", "brim://a b/", kInvalid),
      refused("bad host of a file URL", "file://a b/x", kInvalid),
  };
  expect_cases(cases);
}

// A parser would strip or repair these; the text that is checked must be the text that is used.
TEST(BaseUrlTest, TextsNeedingRepairAreInvalid) {
  const Case cases[] = {
      refused("tab", "https://api.example.com\t", kInvalid),
      refused("tab inside the host", "https://api.exam\tple.com", kInvalid),
      refused("line feed", "https://api.example.com\n", kInvalid),
      refused("carriage return first", "\rhttps://api.example.com", kInvalid),
      refused("NUL", "https://api.example.com\0"sv, kInvalid),
      refused("DEL", "https://api.example.com\x7f", kInvalid),
      refused("C1 control", "https://api.example.com\xc2\x85", kInvalid),
      refused("invalid UTF-8", "https://api.example.com\xff", kInvalid),
      refused("leading blank", " https://api.example.com", kInvalid),
      refused("trailing blank", "https://api.example.com ", kInvalid),
      refused("blank before the trailing slash", "https://api.example.com /", kInvalid),
      refused("control with another scheme", "ftp://localhost\t", kInvalid),
      refused("no slashes", "https:api.example.com", kInvalid),
      refused("one slash", "https:/api.example.com", kInvalid),
      refused("three slashes", "https:///api.example.com", kInvalid),
      refused("backslashes", "https:\\\\api.example.com", kInvalid),
      refused("no slashes on loopback", "http:localhost:3000", kInvalid),
      refused("percent-escape in host", "https://ex%61mple.com", kInvalid),
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace brim
