/*
 * Table-driven checks of two URL helpers. serialize_non_special_url returns the normalised text
 * only for schemes outside the special set, and gives nullopt both for text that is no URL and for
 * schemes such as https and file. parses_as_url only says whether text parses, under any scheme.
 * Each row is traced by its name or text, so a failing case is named in the output.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brim {
namespace {

struct SerialiseCase {
  const char* name;
  std::string input;
  std::optional<std::string> want;  // nullopt: no URL, or a special scheme
};

TEST(Url, SerialisesNonSpecialUrlsAsBrowsersDo) {
  const std::vector<SerialiseCase> cases = {
      {"unchanged", "brimvellion://auth/callback", "brimvellion://auth/callback"},
      {"scheme lower-cased", "BrimVellion://auth/callback", "brimvellion://auth/callback"},
      {"host and path keep their case", "brimvellion://Auth/CallBack",
       "brimvellion://Auth/CallBack"},
      {"query kept, blanks escaped", "brimvellion://auth/callback?code=a b&state=x%20y",
       "brimvellion://auth/callback?code=a%20b&state=x%20y"},
      {"query characters", "brimvellion://h?\"<>`{}'^", "brimvellion://h?%22%3C%3E`{}'^"},
      {"fragment characters", "brimvellion://h#\"<> `{}^#", "brimvellion://h#%22%3C%3E%20%60{}^#"},
      {"path characters", "brimvellion://h/a b/\"<>/{`}/^|",
       "brimvellion://h/a%20b/%22%3C%3E/%7B%60%7D/%5E|"},
      {"non-ASCII as UTF-8 escapes", "brimvellion://hôst/päth?ü#é",
       "brimvellion://h%C3%B4st/p%C3%A4th?%C3%BC#%C3%A9"},
      {"escapes left as written", "brimvellion://h/%zz/%41?%4", "brimvellion://h/%zz/%41?%4"},
      {"backslash is no separator", "brimvellion://h/a\\b", "brimvellion://h/a\\b"},
      {"dot segments", "brimvellion://h/a/./b/../c", "brimvellion://h/a/c"},
      {"escaped dot segments", "brimvellion://h/a/%2e%2E/b/%2E/c", "brimvellion://h/b/c"},
      {"trailing dot-dot", "brimvellion://h/a/..", "brimvellion://h/"},
      {"above the root", "brimvellion://h/../../a", "brimvellion://h/a"},
      {"user information", "brimvellion://us er:p@ss:w@h/", "brimvellion://us%20er:p%40ss%3Aw@h/"},
      {"empty user information dropped", "brimvellion://@h/", "brimvellion://h/"},
      {"port without leading zeros", "brimvellion://h:0080/", "brimvellion://h:80/"},
      {"empty port dropped", "brimvellion://h:/", "brimvellion://h/"},
      {"empty host", "brimvellion://", "brimvellion://"},
      {"empty host and a path", "brimvellion:///x", "brimvellion:///x"},
      {"IPv6 host compressed", "brimvellion://[0:0:0:0:0:0:0:1]:8080/",
       "brimvellion://[::1]:8080/"},
      {"IPv6 host with IPv4 tail", "brimvellion://[::FFFF:1.2.3.4]/",
       "brimvellion://[::ffff:102:304]/"},
      {"IPv6 first longest zero run", "brimvellion://[1:0:0:2:0:0:0:3]/",
       "brimvellion://[1:0:0:2::3]/"},
      {"path without host", "brimvellion:/x/./y/../z", "brimvellion:/x/z"},
      {"path that would read as a host", "brimvellion:/..//p", "brimvellion:/.//p"},
      {"opaque path", "mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"opaque path escapes controls only", "x:a b\x01\xc3\xa9<", "x:a b%01%C3%A9<"},
      {"blank before the query escaped", "x:a  ?q", "x:a %20?q"},
      {"blank before the fragment escaped", "x:a #f", "x:a%20#f"},
      {"empty opaque path", "x:", "x:"},
      {"leading and trailing blanks and controls",
       " \x01"
       "brimvellion://auth/callback \x1f",
       "brimvellion://auth/callback"},
      {"tabs and line breaks dropped", "brim\tvellion://auth/\r\ncallback",
       "brimvellion://auth/callback"},
      // No URL at all.
      {"no scheme", "//auth/callback", std::nullopt},
      {"scheme with a blank", "brim vellion://x", std::nullopt},
      {"scheme starting with a digit", "1brim://x", std::nullopt},
      {"no colon", "brimvellion", std::nullopt},
      {"empty", "", std::nullopt},
      {"forbidden host character", "brimvellion://ho st/", std::nullopt},
      {"forbidden caret in host", "brimvellion://ho^st/", std::nullopt},
      {"user information without host", "brimvellion://user@/x", std::nullopt},
      {"port without host", "brimvellion://:80/", std::nullopt},
      {"port too large", "brimvellion://h:65536/", std::nullopt},
      {"port not a number", "brimvellion://h:8o/", std::nullopt},
      {"unclosed IPv6", "brimvellion://[::1/", std::nullopt},
      {"bad IPv6", "brimvellion://[1:2]/", std::nullopt},
      {"not UTF-8", "brimvellion://h/\xff", std::nullopt},
      // Special schemes are not serialised here.
      {"https", "https://example.com/", std::nullopt},
      {"file", "FILE:///tmp", std::nullopt},
  };
  // Comparing optionals means a row expecting nullopt fails if any text comes back, and a row
  // expecting text fails on nullopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_non_special_url(c.input), c.want);
  }
}

// Unlike the serialiser, parses_as_url also applies the special-scheme rules. https with no host,
// or with user information but no host, is refused, and an IPv4 part of 999 is out of range. An
// upper-case scheme with surrounding blanks still parses.
TEST(Url, TellsUrlsOfEveryScheme) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"brimvellion://auth/callback", true},
      {"https://example.com/a?b#c", true},
      {"  HTTP://EXAMPLE.com  ", true},
      {"http:example.com", true},
      {"file:///tmp/x", true},
      {"file://host/x", true},
      {"mailto:x@y", true},
      {"http://exa mple.com/", false},
      {"https://", false},
      {"https://user@/", false},
      {"https://example.com:99999/", false},
      {"http://[::1/", false},
      {"http://999.1.1.1/", false},
      {"brimvellion://ho st", false},
      {"no scheme", false},
      {"", false},
      {"https://example.com/\xff", false},
  };
  for (const auto& [text, is_url] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parses_as_url(text), is_url);
  }
}

}  // namespace
}  // namespace brim
