// The judgement of the https-only redirect scope, hop by hop.
#include "platform/http_redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brim::platform {
namespace {

TEST(HttpsOnlyRedirect, FollowsHttpsTargetsAndLoopbackHttpOnlyFromLoopbackHttp) {
  struct Case {
    std::string from;
    std::string to;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://updates.example.com/m.json", "https://cdn.example.net/m.json", true},
      {"https://updates.example.com/m.json", "http://updates.example.com/m.json", false},
      {"https://updates.example.com/m.json", "http://127.0.0.1:8080/m.json", false},
      {"http://127.0.0.1:8080/m.json", "http://localhost:9090/m.json", true},
      {"http://127.0.0.1:8080/m.json", "https://cdn.example.net/m.json", true},
      {"http://127.0.0.1:8080/m.json", "http://127.0.0.2:8080/m.json", false},
      {"http://127.0.0.1:8080/m.json", "http://cdn.example.net/m.json", false},
      {"https://updates.example.com/m.json", "ftp://updates.example.com/m.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const auto judged = check_redirect(c.from, c.to, RedirectScope::kHttpsOnly);
    EXPECT_EQ(judged.has_value(), c.allowed);
    // Every refused http target gets this same message. The ftp refusal is not checked for its
    // text.
    if (!judged && c.to.starts_with("http:")) {
      EXPECT_EQ(judged.error(), "redirect to plain http refused: only https is followed");
    }
  }
}

}  // namespace
}  // namespace brim::platform
