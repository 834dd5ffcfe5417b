// Which loads the window's web view makes, and the payload of dropped files.
#include <gtest/gtest.h>

#include "shell/web/navigation_policy.h"
#include "shell/window/drag_drop.h"

namespace brim::shell {
namespace {

// The verdict depends on the URL and on whether a user started the load. The front-end on
// localhost, about:blank and about:srcdoc load. http, https, mailto and tel open outside only when
// user-started; started by a page's script they are refused. The scheme compares
// case-insensitively, and the host must be exactly localhost, so "localhost.evil.test" is refused.
TEST(NavigationPolicy, OnlyTheFrontEndLoadsAndUserLinksGoOutside) {
  using V = NavigationVerdict;
  struct Case {
    const char* url;
    bool by_user;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"brimapp://localhost/index.html", false, V::kLoad},
      {"brimapp://localhost/projects/1", true, V::kLoad},
      {"about:blank", false, V::kLoad},
      {"about:srcdoc", false, V::kLoad},
      {"https://example.test/docs", true, V::kOpenOutside},
      {"HTTP://example.test/", true, V::kOpenOutside},
      {"mailto:someone@example.test", true, V::kOpenOutside},
      {"tel:+100", true, V::kOpenOutside},
      {"https://example.test/", false, V::kRefuse},  // a page's own script
      {"http://127.0.0.1:8080/", false, V::kRefuse},
      {"brimapp://elsewhere/index.html", false, V::kRefuse},
      {"brimapp://localhost.evil.test/", true, V::kRefuse},
      {"brimasset://localhost/%2Fhome%2Fa.html", true, V::kRefuse},
      {"file:///etc/passwd", true, V::kRefuse},
      {"javascript:alert(1)", true, V::kRefuse},
      {"data:text/html,<b>x</b>", true, V::kRefuse},
      {"blob:brimapp://localhost/1234", true, V::kRefuse},
      {"ftp://example.test/", true, V::kRefuse},
      {"", true, V::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.url, c.by_user), c.verdict) << c.url << " by_user=" << c.by_user;
  }
}

// Each byte of a path that is not UTF-8 is replaced, and quotes are escaped. Coordinates are
// written as floating-point numbers, so 12 comes out as 12.0.
TEST(DragDrop, PayloadHoldsReadablePathsAndTheLogicalPosition) {
  EXPECT_EQ(
      drag_drop_payload({"/home/me/a b.png", "/tmp/\xff\xfe.mp4", "/tmp/é\"q\".txt"}, 12, 40.5),
      "{\"paths\":[\"/home/me/a b.png\",\"/tmp/\xef\xbf\xbd\xef\xbf\xbd.mp4\","
      "\"/tmp/é\\\"q\\\".txt\"],\"position\":{\"x\":12.0,\"y\":40.5}}");
  EXPECT_EQ(drag_drop_payload({}, 0, 0), R"({"paths":[],"position":{"x":0.0,"y":0.0}})");
}

}  // namespace
}  // namespace brim::shell
