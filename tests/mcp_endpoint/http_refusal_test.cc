// The order of the endpoint's checks and every refusal, with raw requests.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp_endpoint/endpoint_fixture.h"

namespace brim::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One raw request and what the endpoint must answer to it: the status, the exact body, and whether
// the connection survives.
struct RefusalCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
  bool stays_open;  // a second request on the same connection is answered
};

class HttpRefusalTest : public EndpointTest {};

TEST_F(HttpRefusalTest, EveryRefusalWithItsStatusTextAndConnection) {
  start();
  // The exact credential; the cases below each change one thing about it.
  const std::string bearer = "Bearer " + token();
  std::string upper_token = token();
  // A copy that differs from the token only in letter case; its case below expects 401.
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A GET that passes every check but carries no session, so its answer is the session refusal.
  const Headers sse = {{"Host", "127.0.0.1"}, {"Authorization", bearer},
                       {"Accept", "text/event-stream"}};
  // Appends a header without replacing one of the same name, so a case can send a header twice.
  auto with = [](Headers headers, const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
    return headers;
  };
  // The passing GET headers with another Host value.
  auto host = [&](const std::string& value) {
    return Headers{{"Host", value}, {"Authorization", bearer}, {"Accept", "text/event-stream"}};
  };
  const std::string ping = jsonrpc_request(1, "ping");
  const std::string session_required = "Bad Request: Session ID is required";
  // The endpoint's own origin, with the port it was started on.
  const std::string own_origin = fmt::format("http://127.0.0.1:{}", port());
  const std::string origin_refused = "Forbidden: Origin header is not allowed";

  // Where one request breaks two rules, its row shows which check answers first: the token comes
  // before Host, body size and method, and Host comes before Origin. Every 401 row closes the
  // connection, and so do the 431 and every POST refusal except the one for a missing session; all
  // other refusals keep it open. A row that ends in the session refusal is a request that passed
  // every check before that one, which is how accepted header forms, hosts and origins are shown.
  const std::vector<RefusalCase> cases = {
      {"no Authorization", http_request("GET", "/mcp", {{"Host", "127.0.0.1"}}), 401, "", false},
      {"lower-case scheme",
       http_request("GET", "/mcp", {{"Host", "127.0.0.1"}, {"Authorization", "bearer " + token()}}),
       401, "", false},
      {"two blanks",
       http_request("GET", "/mcp", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer  " + token()}}),
       401, "", false},
      {"trailing blank",
       http_request("GET", "/mcp", {{"Host", "127.0.0.1"}, {"Authorization", bearer + " "}}), 401,
       "", false},
      {"upper-case token",
       http_request("GET", "/mcp",
                    {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + upper_token}}),
       401, "", false},
      {"empty value", http_request("GET", "/mcp", {{"Host", "127.0.0.1"}, {"Authorization", ""}}),
       401, "", false},
      {"byte above 0x7E",
       http_request("GET", "/mcp", {{"Host", "127.0.0.1"}, {"Authorization", bearer + "\x80"}}),
       401, "", false},
      {"first of two headers wrong",
       http_request("GET", "/mcp",
                    {{"Host", "127.0.0.1"}, {"Authorization", "Bearer x"}, {"Authorization", bearer}}),
       401, "", false},
      {"wrong token before a foreign Host",
       http_request("GET", "/mcp", {{"Host", "10.0.0.1"}, {"Authorization", "Bearer x"}}), 401, "",
       false},
      {"OPTIONS is gated too", http_request("OPTIONS", "/mcp", {{"Host", "127.0.0.1"}}), 401, "",
       false},
      {"token before a huge body",
       http_request("POST", "/mcp", {{"Host", "127.0.0.1"}, {"Content-Length", "99999999"}}), 401,
       "", false},
      {"lower-case header name passes",
       http_request("GET", "/mcp",
                    {{"Host", "127.0.0.1"}, {"authorization", bearer}, {"Accept", "text/event-stream"}}),
       400, session_required, true},
      {"path outside /mcp", http_request("GET", "/other", sse), 404, "", true},
      {"path that only begins like it", http_request("GET", "/mcpx", sse), 404, "", true},
      {"path below /mcp", http_request("GET", "/mcp/deeper?x=1", sse), 400, session_required, true},
      {"localhost in capitals with a port", http_request("GET", "/mcp", host("LOCALHOST:8080")),
       400, session_required, true},
      {"IPv6 loopback in brackets", http_request("GET", "/mcp", host("[::1]:9")), 400,
       session_required, true},
      {"absolute target without Host",
       http_request("GET", "http://localhost:1/mcp",
                    {{"Authorization", bearer}, {"Accept", "text/event-stream"}}),
       400, session_required, true},
      {"no Host", http_request("GET", "/mcp", {{"Authorization", bearer}}), 400,
       "Bad Request: missing Host header", true},
      {"Host of the local network", http_request("GET", "/mcp", host("192.168.1.10")), 403,
       "Forbidden: Host header is not allowed", true},
      {"Host that is no host", http_request("GET", "/mcp", host("local host")), 400,
       "Bad Request: Invalid Host header", true},
      {"Host with a port too large", http_request("GET", "/mcp", host("localhost:70000")), 400,
       "Bad Request: Invalid Host header", true},
      {"Host with a byte above 0x7E", http_request("GET", "/mcp", host("localhost\xC3\xA9")), 400,
       "Bad Request: Invalid Host header encoding", true},
      {"PUT", http_request("PUT", "/mcp", sse), 405, "Method Not Allowed", true},
      {"unknown protocol version",
       http_request("GET", "/mcp", with(sse, "MCP-Protocol-Version", "1999-01-01")), 400,
       "Bad Request: Unsupported MCP-Protocol-Version: 1999-01-01", true},
      {"protocol version with a byte above 0x7E",
       http_request("GET", "/mcp", with(sse, "MCP-Protocol-Version", "2025-06-18\xFF")), 400,
       "Bad Request: Invalid MCP-Protocol-Version header encoding", true},
      {"POST accepting JSON only",
       http_request("POST", "/mcp",
                    {{"Host", "127.0.0.1"}, {"Authorization", bearer},
                     {"Accept", "application/json"}, {"Content-Type", "application/json"}},
                    ping),
       406, "Not Acceptable: Client must accept both application/json and text/event-stream",
       false},
      {"POST of plain text",
       http_request("POST", "/mcp",
                    {{"Host", "127.0.0.1"}, {"Authorization", bearer},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "text/plain"}},
                    ping),
       415, "Unsupported Media Type: Content-Type must be application/json", false},
      {"POST without a session, types in other case and with parameters",
       http_request("POST", "/mcp",
                    {{"Host", "127.0.0.1"}, {"Authorization", bearer},
                     {"Accept", "TEXT/EVENT-STREAM;q=0.9, Application/Json"},
                     {"Content-Type", "Application/JSON; charset=utf-8"}},
                    ping),
       400, session_required, true},
      {"GET accepting JSON only",
       http_request("GET", "/mcp",
                    {{"Host", "127.0.0.1"}, {"Authorization", bearer},
                     {"Accept", "application/json"}}),
       406, "Not Acceptable: Client must accept text/event-stream", true},
      {"DELETE without a session",
       http_request("DELETE", "/mcp", {{"Host", "127.0.0.1"}, {"Authorization", bearer}}), 400,
       session_required, true},
      {"DELETE of an unknown session",
       http_request("DELETE", "/mcp",
                    {{"Host", "127.0.0.1"}, {"Authorization", bearer},
                     {"Mcp-Session-Id", "no-such-session"}}),
       404, "Not Found: Session not found", true},
      {"POST to an unknown session, body unread",
       http_request("POST", "/mcp", mcp_post_headers(token(), "no-such-session"), ping), 404,
       "Not Found: Session not found", false},
      {"header block above 64 KiB",
       http_request("GET", "/mcp", with(sse, "X-Padding", std::string(70 * 1024, 'a'))), 431,
       "Request Header Fields Too Large: the request header exceeds 64 KiB", false},
      {"two Host headers", http_request("GET", "/mcp", with(sse, "Host", "localhost")), 400,
       "Bad Request: more than one Host header", true},
      {"absolute target naming another host",
       http_request("GET", "http://192.168.1.10/mcp", sse), 403,
       "Forbidden: Host header is not allowed", true},
      {"absolute target with a foreign Host",
       http_request("GET", "http://localhost/mcp", host("example.com")), 403,
       "Forbidden: Host header is not allowed", true},
      {"Origin of the endpoint", http_request("GET", "/mcp", with(sse, "Origin", own_origin)), 400,
       session_required, true},
      {"Origin of the endpoint by name in capitals",
       http_request("GET", "/mcp", with(sse, "Origin", fmt::format("HTTP://LOCALHOST:{}", port()))),
       400, session_required, true},
      {"Origin null", http_request("GET", "/mcp", with(sse, "Origin", "null")), 403,
       origin_refused, true},
      {"Origin of another port",
       http_request("GET", "/mcp", with(sse, "Origin", fmt::format("http://127.0.0.1:{}", port() + 1))),
       403, origin_refused, true},
      {"Origin of a web site", http_request("GET", "/mcp", with(sse, "Origin", "https://evil.example")),
       403, origin_refused, true},
      {"second Origin foreign",
       http_request("GET", "/mcp",
                    with(with(sse, "Origin", own_origin), "Origin", "http://evil.example")),
       403, origin_refused, true},
      {"Origin judged after Host",
       http_request("GET", "/mcp",
                    with(host("192.168.1.10"), "Origin", "http://evil.example")),
       403, "Forbidden: Host header is not allowed", true},
      {"Content-Length above 4 MiB",
       http_request("POST", "/mcp", with(mcp_post_headers(token()), "Content-Length", "4194305")),
       413, "Payload Too Large: the request body exceeds 4 MiB", false},
  };

  // An unknown path that is answered with 404, sent on each connection that is expected to stay
  // open.
  const std::string second = http_request("GET", "/elsewhere", sse);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RawConnection connection(port());
    connection.send(row.request);
    auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, row.status);
    EXPECT_EQ(response->body, row.body);
    // A refusal with an empty body sends no Content-Type at all; the others send plain UTF-8 text.
    if (row.body.empty()) {
      EXPECT_FALSE(response->header("content-type").has_value());
    } else {
      EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
    }
    // The 405 answer lists the methods the endpoint takes.
    if (row.status == 405) {
      EXPECT_EQ(response->header("allow"), "GET, POST, DELETE");
    }
    // Each 401 carries the Bearer challenge.
    if (row.status == 401) {
      EXPECT_EQ(response->header("www-authenticate"), "Bearer");
    }
    // A connection that stays open advertises a 60-second keep-alive; the others announce that
    // they close.
    if (row.stays_open) {
      EXPECT_EQ(response->header("keep-alive"), "timeout=60");
    } else {
      EXPECT_EQ(response->header("connection"), "close");
    }
    // A kept connection must still answer the second request, and a closed one must be shut by the
    // server.
    if (row.stays_open) {
      connection.send(second);
      auto next = connection.read_response();
      ASSERT_TRUE(next.has_value()) << "the connection was closed after the refusal";
      EXPECT_EQ(next->status, 404);
    } else {
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

TEST_F(HttpRefusalTest, ChunkedBodyIsCappedAtFourMebibytes) {
  start();
  const std::string session = open_session();
  auto headers = mcp_post_headers(token(), session);
  // The body length comes only from the chunk sizes, so the limit has to be counted while reading.
  headers.emplace_back("Transfer-Encoding", "chunked");

  // Chunks of 1 MiB: four fit, the fifth chunk's size passes the limit.
  const std::string mebibyte(1024 * 1024, ' ');
  RawConnection connection(port());
  connection.send(http_request("POST", "/mcp", headers));
  // 100000 is hex for 1048576 bytes, one MiB; four such chunks make exactly 4 MiB, which is still
  // within the limit.
  for (int i = 0; i < 4; ++i) connection.send("100000\r\n" + mebibyte + "\r\n");
  // The fifth size line alone would bring the total to 5 MiB, so the refusal comes before any of
  // its data is sent.
  connection.send("100000\r\n");
  auto response = connection.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->body, "Payload Too Large: the request body exceeds 4 MiB");
  // After the 413 the server closes the connection instead of reading the rest.
  EXPECT_TRUE(connection.closed_by_server());

  // A chunked body within the limit is read and answered.
  RawConnection small(port());
  const std::string ping = jsonrpc_request(7, "ping");
  // The chunk size in hex, the data, then the zero-size last chunk and the empty line that ends
  // the body.
  small.send(http_request("POST", "/mcp", headers) + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n",
                                                                ping.size(), ping));
  auto answer = small.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // A ping is answered with an empty result and its own id.
  EXPECT_EQ(answer->json(), nlohmann::json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
}

// A refusal before a body is read reaches the client that goes on sending it: the rest is read
// and dropped (up to a bound) instead of the connection being reset under it.
TEST_F(HttpRefusalTest, RefusedBodyIsDrainedSoTheClientSeesTheAnswer) {
  start();
  const std::string session = open_session();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t body_size;
    int status;
  };
  // Each header set is refused for a different reason, and each declares a body that is sent in
  // full.
  auto too_long = mcp_post_headers(token(), session);
  // One byte over the 4 MiB limit.
  too_long.emplace_back("Content-Length", std::to_string(4 * 1024 * 1024 + 1));
  auto wrong_token = mcp_post_headers("not-the-token", session);
  // 2 MiB is within the limit, so only the token causes this refusal; the same holds for the
  // session below.
  wrong_token.emplace_back("Content-Length", std::to_string(2 * 1024 * 1024));
  auto unknown_session = mcp_post_headers(token(), "no-such-session");
  unknown_session.emplace_back("Content-Length", std::to_string(2 * 1024 * 1024));
  const std::vector<Case> cases = {
      {"body above 4 MiB", too_long, 4 * 1024 * 1024 + 1, 413},
      {"wrong token", wrong_token, 2 * 1024 * 1024, 401},
      {"unknown session", unknown_session, 2 * 1024 * 1024, 404},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RawConnection connection(port());
    // The whole body follows the headers in one send, even though the endpoint answers before
    // reading it.
    connection.send(http_request("POST", "/mcp", row.headers) + std::string(row.body_size, ' '));
    auto response = connection.read_response();
    // The body being read and dropped is what lets the answer reach the client intact.
    ASSERT_TRUE(response.has_value()) << "the answer was lost";
    EXPECT_EQ(response->status, row.status);
    // Each of these refusals closes the connection once the answer is sent.
    EXPECT_TRUE(connection.closed_by_server());
  }
}

TEST_F(HttpRefusalTest, BodiesThatAreNoJsonRpcMessage) {
  start();
  const std::string session = open_session();
  // 129 opening brackets and then 129 closing ones: well-formed JSON, nested one level deeper than
  // 128.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  struct Case {
    const char* name;
    std::string body;
    int code;
  };
  // Unparsable text and nesting past the limit get -32700, the JSON-RPC parse error; parsed JSON
  // that is not a valid request object gets -32600, invalid request.
  const std::vector<Case> cases = {
      {"not JSON", "{\"jsonrpc\":", -32700},
      {"nested deeper than 128 levels", deep, -32700},
      {"an array", "[]", -32600},
      {"no jsonrpc member", R"({"id":1,"method":"ping"})", -32600},
      {"an id that is an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto response = post(row.body, session);
    // These come back as HTTP 400 with a JSON-RPC error body.
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.json()["error"]["code"], row.code);
    // The id is null in every case, even where the body carried an id of 1.
    EXPECT_TRUE(response.json()["id"].is_null());
  }
}

}  // namespace
}  // namespace brim::testing
