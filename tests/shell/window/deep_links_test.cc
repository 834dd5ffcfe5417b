// Deep links: which launch arguments carry a link, and which links of a "deep-link://new-url"
// payload reach the front-end as "auth-callback".
#include "shell/window/deep_links.h"

#include <gtest/gtest.h>

namespace brim::shell {
namespace {

using Links = std::vector<std::string>;

// The payload must be a JSON array of strings that all parse as URLs, otherwise nothing is
// forwarded. Links that begin with the sign-in prefix then go through in their order, by a plain
// prefix test: "callbackextra" passes, "callbac" does not. Forwarded links are the parsed URL
// written out again, which lower-cases the scheme and escapes blanks.
TEST(AuthCallbackLinks, ForwardsSignInLinksOfAWellFormedPayload) {
  struct Case {
    const char* name;
    const char* payload;
    Links links;
  };
  const Case cases[] = {
      {"the bare prefix", R"(["brimvellion://auth/callback"])", {"brimvellion://auth/callback"}},
      {"26 characters", R"(["brimvellion://auth/callbac"])", {}},
      {"another path", R"(["brimvellion://auth/logout"])", {}},
      {"one sign-in link and one other",
       R"(["brimvellion://open/project", "brimvellion://auth/callback?code=1"])",
       {"brimvellion://auth/callback?code=1"}},
      {"two sign-in links keep their order",
       R"(["brimvellion://auth/callback?n=2", "brimvellion://auth/callback?n=1"])",
       {"brimvellion://auth/callback?n=2", "brimvellion://auth/callback?n=1"}},
      {"one element is no URL: nothing at all",
       R"(["brimvellion://auth/callback", "no url here"])",
       {}},
      {"the scheme in capitals comes out lower case",
       R"(["BRIMVELLION://auth/callback?x=1"])",
       {"brimvellion://auth/callback?x=1"}},
      {"a plain prefix test",
       R"(["brimvellion://auth/callbackextra/more"])",
       {"brimvellion://auth/callbackextra/more"}},
      {"serialised: a blank in the query is escaped",
       R"(["brimvellion://auth/callback?a=b c"])",
       {"brimvellion://auth/callback?a=b%20c"}},
      {"web links are no sign-in links", R"(["https://example.test/auth/callback"])", {}},
      {"white space after the array",
       "[\"brimvellion://auth/callback\"] \n",
       {"brimvellion://auth/callback"}},
      {"empty array", "[]", {}},
      {"not an array", R"("brimvellion://auth/callback")", {}},
      {"an element that is not text", R"(["brimvellion://auth/callback", 5])", {}},
      {"text after the array", R"(["brimvellion://auth/callback"] x)", {}},
      {"not JSON", "[", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_callback_links(c.payload), c.links) << c.name;
  }
}

// A link is found only when there are exactly two arguments, the program and then one URL of a
// listed scheme. The scheme compares case-insensitively and comes out lower case. Any other count
// or scheme gives nullopt.
TEST(DeepLinkArguments, OnlyTheProgramAndOneLinkOfOurScheme) {
  const std::vector<std::string> schemes = {"brimvellion"};
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {"the program alone", {"brimvellion"}, std::nullopt},
      {"one link",
       {"brimvellion", "brimvellion://auth/callback?code=9"},
       "brimvellion://auth/callback?code=9"},
      {"the scheme in capitals",
       {"brimvellion", "BrimVellion://auth/callback"},
       "brimvellion://auth/callback"},
      {"two arguments", {"brimvellion", "brimvellion://auth/callback", "x"}, std::nullopt},
      {"another scheme", {"brimvellion", "https://example.test/"}, std::nullopt},
      {"not a URL", {"brimvellion", "--help"}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_in_arguments(c.arguments, schemes), c.link) << c.name;
  }
}

}  // namespace
}  // namespace brim::shell
