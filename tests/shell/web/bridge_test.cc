// The bridge's messages, its reply and event scripts, the event names it accepts and the
// listener table.
#include <gtest/gtest.h>

#include <vector>

#include "shell/web/bridge_protocol.h"
#include "shell/web/event_hub.h"
#include "shell/web/event_names.h"

namespace brim::shell {
namespace {

// The message the page's bridge posts: the envelope, with the call's body as a JSON text.
std::string envelope_text(std::string_view kind, std::string_view body, std::uint64_t call = 1) {
  // The body is stored as a JSON string that holds JSON text, so it is encoded twice: once as
  // JSON, then escaped inside the envelope.
  nlohmann::json envelope = {{"kind", kind}, {"page", "p1"}, {"call", call}};
  envelope["body"] = std::string(body);
  return envelope.dump();
}

// Reads in two stages, as the bridge does: first the envelope, then the body according to its
// kind. Envelope errors get a prefix so a failure shows which stage refused.
MsgResult<PageMessage> read_text(const std::string& text) {
  auto envelope = read_page_envelope(text);
  if (!envelope) return std::unexpected("envelope: " + envelope.error());
  return read_page_message(*envelope);
}

TEST(PageMessage, ReadsEachKindAndRefusesOthers) {
  auto invoke = read_text(envelope_text("invoke", R"({"cmd":"ping","args":{"b":1,"a":[2]}})", 7));
  ASSERT_TRUE(invoke.has_value()) << invoke.error();
  EXPECT_EQ(invoke->kind, PageMessage::Kind::kInvoke);
  EXPECT_EQ(invoke->page, "p1");
  EXPECT_EQ(invoke->call, 7u);
  EXPECT_EQ(invoke->cmd, "ping");
  // nlohmann::json objects compare by content, so the args match whatever their key order.
  EXPECT_EQ(invoke->args, nlohmann::json::parse(R"({"a":[2],"b":1})"));

  auto no_args = read_text(envelope_text("invoke", R"({"cmd":"x"})"));
  ASSERT_TRUE(no_args.has_value());
  // Missing args reads as an empty object, not as null.
  EXPECT_EQ(no_args->args, nlohmann::json::object());

  auto listen = read_text(envelope_text("listen", R"({"event":"a-b","handler":3})"));
  ASSERT_TRUE(listen.has_value());
  EXPECT_EQ(listen->kind, PageMessage::Kind::kListen);
  EXPECT_EQ(listen->event, "a-b");
  EXPECT_EQ(listen->handler, 3u);

  auto emit = read_text(envelope_text("emit", R"({"event":"e"})"));
  ASSERT_TRUE(emit.has_value());
  // An emit without a payload gives a null payload.
  EXPECT_TRUE(emit->payload.is_null());

  // Not an envelope: nothing to answer.
  const char* not_envelopes[] = {
      "not json",
      "[1,2]",
      R"({"kind":"invoke","page":"p","call":-1,"body":"{}"})",   // no call number
      R"({"kind":"invoke","call":1,"body":"{}"})",               // no page
      R"({"kind":"invoke","page":"p","call":1})",                // no body
      R"({"kind":"invoke","page":"p","call":1,"body":{}})",      // a body that is not a text
      R"({"kind":"invoke","page":"p","call":1,"body":"{}"} x)",  // text after the object
  };
  // Each of these fails at the envelope stage, so only read_page_envelope is checked. Without a
  // page or a call number there is nothing a reply could address.
  for (const char* text : not_envelopes) {
    EXPECT_FALSE(read_page_envelope(text).has_value()) << text;
  }
}

TEST(PageMessage, ABodyItRefusesIsAnsweredWithTheReadersText) {
  // A body the reader refuses still comes in a readable envelope, so its call gets an answer.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  struct Case {
    const char* name;
    std::string kind;
    std::string body;
    std::string starts_with;
  };
  const Case cases[] = {
      {"half a surrogate pair", "invoke", R"({"cmd":"x","args":{"title":"\ud83d"}})",
       "Malformed command line: "},
      {"nested too deep", "invoke", R"({"cmd":"x","args":)" + deep + "}",
       "Malformed command line: "},
      {"not an object", "emit", "[1]", "Malformed command line: expected a JSON object"},
      {"no command", "invoke", "{}", "\"cmd\" must be a string"},
      {"no handler", "listen", R"({"event":"e"})", "\"handler\" must be a whole number"},
      {"an unknown kind", "delete", "{}", "unknown message kind \"delete\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The envelope still reads and carries call 9, so the refusal can be sent back to that call.
    const auto envelope = read_page_envelope(envelope_text(c.kind, c.body, 9));
    ASSERT_TRUE(envelope.has_value()) << envelope.error();
    EXPECT_EQ(envelope->call, 9u);
    const auto message = read_page_message(*envelope);
    ASSERT_FALSE(message.has_value());
    // Only the prefix is fixed; starts_with leaves the reader's detail free to vary.
    EXPECT_TRUE(message.error().starts_with(c.starts_with)) << message.error();
  }
  // The reader's own message follows the prefix, as the command runner writes it.
  const auto surrogate =
      read_text(envelope_text("invoke", R"({"cmd":"x","args":"\ud83d"})")).error();
  // Being longer than the prefix shows that some detail follows it.
  EXPECT_GT(surrogate.size(), std::string_view("Malformed command line: ").size()) << surrogate;
}

// Every script is prefixed with a guard, so it runs only in a page whose bridge object names page
// "p1".
TEST(BridgeScripts, ValuesAreExpressionsThatCannotBecomeScript) {
  const std::string guard = R"(if(window.__brimvellionIpc&&window.__brimvellionIpc.page==="p1"))";
  // An ok reply's JSON text goes in raw as a value, while an error goes in as a JSON string.
  EXPECT_EQ(reply_script("p1", 3, commands::Reply::ok(R"({"a":"x"})")),
            guard + R"(window.__brimvellionIpc.reply(3,true,{"a":"x"});)");
  // A rejection text with quotes, a script end tag and a line break stays one string.
  EXPECT_EQ(reply_script("p1", 4, commands::Reply::error("bad \"title\"</script>\n")),
            guard + "window.__brimvellionIpc.reply(4,false,\"bad \\\"title\\\"</script>\\n\");");
  // A resolved reply that is not JSON never reaches the page as code.
  EXPECT_EQ(reply_script("p1", 5, commands::Reply::ok("1); alert(1); (1")),
            guard + R"(window.__brimvellionIpc.reply(5,false,"the reply is not valid JSON");)");
  // One script carries all of a page's handler ids as an array. The quote in the page id "p\"" is
  // escaped inside the guard's string, and 'é' in the payload is left as it is.
  const std::uint64_t handlers[] = {2, 9};
  EXPECT_EQ(
      event_script("p\"", handlers, "demo", R"({"path":"/a/é"})"),
      R"(if(window.__brimvellionIpc&&window.__brimvellionIpc.page==="p\"")window.__brimvellionIpc.event([2,9],"demo",{"path":"/a/é"});)");
}

// Letters and digits of any script are accepted, plus '-', '/', ':' and '_', and the empty name is
// valid. An emoji is neither a letter nor a digit, and a lone 0xff byte is not UTF-8, so both are
// refused.
TEST(EventNames, LettersDigitsAndFourMarksOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"desktop-core-changed", true},
      {"deep-link://new-url", true},
      {"brimvellion://drag-drop", true},
      {"a_b:C/9", true},
      {"événement", true},
      {"数字٣", true},
      {"", true},
      {"has space", false},
      {"dot.ted", false},
      {"quote\"", false},
      {"semi;colon", false},
      {"emoji🙂", false},
      {"\xff", false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(is_valid_event_name(name), valid) << name;
  }
  // The refusal quotes the name and lists the allowed marks.
  EXPECT_EQ(invalid_event_name_text("a b"),
            "Event name \"a b\" refused: only letters, digits, '-', '/', ':' and '_' are "
            "permitted");
}

// Native listeners are registered under a returned id, and page listeners per page and event.
// Scripts for pages go to the sink given to the constructor.
TEST(EventHub, DeliversToEveryListenerOfTheEvent) {
  std::vector<std::string> scripts;
  EventHub hub([&](std::string script) { scripts.push_back(std::move(script)); });
  std::vector<std::string> native;
  const auto id =
      hub.listen("demo", [&](std::string_view payload) { native.emplace_back(payload); });
  hub.listen_page("page-a", "demo", 1);
  hub.listen_page("page-a", "demo", 2);
  hub.listen_page("page-a", "other", 3);
  hub.listen_page("page-old", "demo", 1);

  hub.emit("demo", R"({"n":1})");
  // One script per page: page-a's handlers 1 and 2 share one call, and page-old gets its own.
  // Handler 3 listens to another event and is left out.
  ASSERT_EQ(scripts.size(), 2u);  // one per document
  EXPECT_NE(
      scripts[0].find(R"(page==="page-a")window.__brimvellionIpc.event([1,2],"demo",{"n":1});)"),
      std::string::npos);
  EXPECT_NE(
      scripts[1].find(R"(page==="page-old")window.__brimvellionIpc.event([1],"demo",{"n":1});)"),
      std::string::npos);
  EXPECT_EQ(native, std::vector<std::string>{R"({"n":1})"});

  scripts.clear();
  // A payload that is not JSON reaches neither the pages nor the native listener.
  hub.emit("demo", "not json");  // dropped everywhere
  EXPECT_TRUE(scripts.empty());
  EXPECT_EQ(native.size(), 1u);

  // Handler ids belong to their page, so removing handler 1 of page-a leaves page-old's handler 1.
  // The native listener is removed by its id.
  hub.unlisten_page("page-a", "demo", 1);
  hub.unlisten(id);
  hub.emit("demo", "2");
  // Still two scripts: page-a with [2] and page-old with [1].
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find(R"(page==="page-a")window.__brimvellionIpc.event([2],"demo",2);)"),
            std::string::npos);
  EXPECT_EQ(native.size(), 1u);

  // With every page listener dropped, emit has nothing to script.
  hub.forget_page_listeners();
  scripts.clear();
  hub.emit("demo", "3");
  EXPECT_TRUE(scripts.empty());
}

TEST(EventHub, ANativeListenerMayEmitAndUnlistenWhileCalled) {
  EventHub hub([](std::string) {});
  std::vector<std::string> seen;
  std::uint64_t first = 0;
  // first is captured by reference and assigned before any emit, so the unlisten inside the lambda
  // sees the real id.
  first = hub.listen("outer", [&](std::string_view payload) {
    seen.emplace_back(payload);
    hub.unlisten(first);
    hub.emit("inner", "\"from outer\"");
  });
  hub.listen("inner", [&](std::string_view payload) { seen.emplace_back(payload); });
  hub.emit("outer", "1");
  hub.emit("outer", "2");
  // The first emit calls outer once; outer unlistens itself and emits inner in the middle of
  // delivery. The second emit finds no outer listener, so "2" is never seen.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"from outer\""}));
}

}  // namespace
}  // namespace brim::shell
