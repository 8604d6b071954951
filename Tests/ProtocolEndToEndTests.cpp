// JSON-RPC handling through the built binary: exact output lines for every
// rule of the envelope, the handshake and the tool-call checks.
#include "Errors.hpp"
#include "Json.hpp"
#include "ProtocolSession.hpp"

#include <gtest/gtest.h>

namespace kestrune::test {
namespace {

// A Case is one input line sent to the server and the exact lines expected back. An empty want
// means the server must write nothing for that line. The why text labels any failure through
// SCOPED_TRACE.
struct Case {
  std::string input;  // one line, without its LF
  std::vector<std::string> want;
  const char* why;
};

// The cases run in order through one session, so state left by earlier lines carries into later
// ones. For example, a failed initialize must leave the later tools/list still refused.
void runCases(ProtocolSession& session, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Comparing whole vectors checks the number of reply lines as well as their text, so an extra
    // or a missing reply fails the case.
    EXPECT_EQ(session.line(c.input), c.want);
  }
}

// Errors that cannot be tied to a readable request carry a null id. errorLine takes the id as raw
// JSON text, which is why "null" and "5" are passed unquoted.
const std::string parseError = errorLine(-32700, "Parse error", "null");
const std::string notAnObject = errorLine(-32600, "Invalid Request: expected a single JSON object", "null");
// An id of the wrong type is not echoed back; the reply carries a null id instead.
const std::string badId = errorLine(-32600, "Invalid Request: id must be a string or number", "null");
// The id is spliced in as raw JSON text. Callers pass "10" for a number and R"("a")" for a string.
const std::string notInitialized(const std::string& id) {
  return errorLine(-32600, "Server not initialized: send initialize first", id);
}

// Only protocolVersion varies between expected initialize results: the server echoes the version
// it settled on. The keys are written in alphabetical order at each level, and the compare is byte
// for byte, so a writer using another key order would fail.
std::string initializeResult(const std::string& version) {
  return R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Speaks text aloud with Kestrune's local )"
         R"(voices. The Kestrune app must be running with its Local speech server switched on (Settings > )"
         R"(General).","protocolVersion":")" +
         version + R"(","serverInfo":{"name":"kestrune","title":"Kestrune","version":"1.15.0"}})";
}

// The id and the version are pasted in as raw JSON. This lets a caller send a bare number such as
// 20241105 to test the type check on protocolVersion.
std::string initialize(const std::string& id, const std::string& version) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"initialize","params":{"protocolVersion":)" + version + "}}";
}

TEST(ProtocolEndToEndTests, EnvelopeRulesBeforeInitialize) {
  ProtocolSession session;
  // Several rules are pinned down by these cases. Blank lines and white space around a message are
  // ignored, and ping works before initialize. A response from the client is dropped silently,
  // even with a wrong jsonrpc version. A bad notification still gets an error with a null id.
  // Requests with non-object params are refused, while notifications with non-object params are
  // not. Every other method is refused until an initialize request with an id and a string
  // protocolVersion succeeds.
  runCases(session, {
      {"", {}, "empty line"},
      {" \t  ", {}, "spaces and tabs only"},
      {"\xc2\xa0\xe2\x80\xa8\v\f\r", {}, "other Unicode white space and line breaks only"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {resultLine("1", "{}")}, "ping before initialize"},
      {"\t " R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\xe2\x80\xa9 ", {resultLine("2", "{}")},
       "white space around a message"},
      {"not json", {parseError}, "not JSON"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", {parseError}, "trailing text"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}{"jsonrpc":"2.0","id":2,"method":"ping"})", {parseError},
       "two values on one line"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {notAnObject}, "a batch"},
      {"42", {notAnObject}, "a bare number"},
      {R"("ping")", {notAnObject}, "a bare string"},
      {"null", {notAnObject}, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {badId}, "null id"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", {badId}, "boolean id"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", {badId}, "object id"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", {badId}, "array id"},
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", {errorLine(-32600, "Invalid Request", "5")}, "jsonrpc 1.0"},
      {R"({"id":"r","method":"ping"})", {errorLine(-32600, "Invalid Request", R"("r")")}, "jsonrpc missing"},
      {R"({"jsonrpc":2,"id":6,"method":"ping"})", {errorLine(-32600, "Invalid Request", "6")}, "jsonrpc a number"},
      {R"({"jsonrpc":"2.0","id":6})", {errorLine(-32600, "Invalid Request", "6")}, "method missing"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", {errorLine(-32600, "Invalid Request", "6")}, "method a number"},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", {}, "a response from the client"},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":1,"message":"x"}})", {}, "an error response from the client"},
      {R"({"jsonrpc":"1.0","id":9,"result":{}})", {}, "a response with a wrong version is still a response"},
      {R"({"jsonrpc":"1.0","method":"notifications/initialized"})", {errorLine(-32600, "Invalid Request", "null")},
       "invalid notification"},
      {R"({"method":"x"})", {errorLine(-32600, "Invalid Request", "null")}, "notification without jsonrpc"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":[1]})", {}, "notification, params array"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1]})",
       {errorLine(-32602, "params must be an object", "8")}, "request, params array"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":null})",
       {errorLine(-32602, "params must be an object", "8")}, "request, params null"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/list"})", {notInitialized("10")}, "tools/list first"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"speak"}})", {notInitialized("11")},
       "tools/call first"},
      {R"({"jsonrpc":"2.0","id":12,"method":"resources/list"})", {notInitialized("12")}, "unknown method first"},
      {R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18"}})", {},
       "initialize as a notification"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/list"})", {notInitialized("13")}, "still closed"},
      {initialize("14", "20241105"), {errorLine(-32602, "initialize requires protocolVersion", "14")},
       "numeric protocolVersion"},
      {R"({"jsonrpc":"2.0","id":15,"method":"initialize"})",
       {errorLine(-32602, "initialize requires protocolVersion", "15")}, "initialize without params"},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/list"})", {notInitialized("16")}, "failed initialize: closed"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", {}, "cancel without requestId"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99,"reason":"x"}})", {},
       "cancel for nothing in flight"},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", {}, "unknown notification"},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", {resultLine(R"("7")", "{}")}, "string id echoed as string"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", {resultLine("7", "{}")}, "number id echoed as number"},
      {R"({"jsonrpc":"2.0","id":-1.5,"method":"ping"})", {resultLine("-1.5", "{}")}, "fractional id"},
      {R"({"jsonrpc":"2.0","id":"a/b","method":"ping","params":{"x":1}})", {resultLine(R"("a/b")", "{}")},
       "slash unescaped, params ignored"},
  });
  // Protocol errors produce replies on stdout only. The handshake test below shows the one line
  // that does reach stderr.
  EXPECT_EQ(session.process().stderrText(), "") << "nothing is logged for protocol errors";
}

TEST(ProtocolEndToEndTests, HandshakeNegotiatesAndOpensTheGate) {
  ProtocolSession session;
  // The first initialize asks for a version the server does not know, and the newest one is
  // offered back. After that any initialize has opened the gate. Unknown methods now get Method
  // not found instead of the not-initialized error, and method lookup is case-sensitive. Repeated
  // initialize requests are accepted, and each one settles its own version.
  runCases(session, {
      {initialize("1", R"("1999-01-01")"), {resultLine("1", initializeResult("2025-11-25"))},
       "unsupported version: the newest is offered"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       {errorLine(-32601, "Method not found: resources/list", "2")}, "the gate is open after any initialize"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Ping"})", {errorLine(-32601, "Method not found: Ping", "3")},
       "method names are case-sensitive"},
      {initialize(R"("a")", R"("2025-11-25")"), {resultLine(R"("a")", initializeResult("2025-11-25"))}, "newest"},
      {initialize(R"("b")", R"("2025-06-18")"), {resultLine(R"("b")", initializeResult("2025-06-18"))}, "older"},
      {initialize(R"("c")", R"("2025-03-26")"), {resultLine(R"("c")", initializeResult("2025-03-26"))}, "older"},
      {initialize(R"("d")", R"("2024-11-05")"), {resultLine(R"("d")", initializeResult("2024-11-05"))}, "oldest"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, "initialized notification"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", {resultLine("4", "{}")}, "ping after initialize"},
  });
  // Exactly one stderr line appears, even though the session sent five initialize requests and one
  // initialized notification.
  EXPECT_EQ(session.process().stderrText(), "kestrune-mcp: client initialized\n");
}

// The expected reply is built from the test-data catalog file, so the server's tools/list must
// return that file's array unchanged. The cursor parameter is accepted, and the reply has no field
// besides tools.
TEST(ProtocolEndToEndTests, ToolsListIsTheCatalog) {
  std::string catalog = readFile(std::string(KESTRUNE_TEST_DATA) + "/tool-definitions.json");
  auto tools = parseJSON(catalog);
  ASSERT_TRUE(tools.has_value() && tools->is_array()) << "tool-definitions.json";
  // The expected line is the encoder's own output for the reply object. The server's reply must
  // therefore match that encoding byte for byte.
  auto want = encodeJSON(json{{"id", 5}, {"jsonrpc", "2.0"}, {"result", {{"tools", *tools}}}});
  ASSERT_TRUE(want.has_value());

  ProtocolSession session;
  // The handshake is done directly on the process, so the test starts with the gate already open.
  session.process().initialize();
  EXPECT_EQ(session.line(R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"cursor":"x"}})"),
            std::vector<std::string>{*want});
}

// This test separates two kinds of failure. A missing or non-string name, a missing params, or an
// unknown tool (case-sensitive) gives a JSON-RPC error line. Arguments that are not an object give
// a normal result with isError true.
TEST(ProtocolEndToEndTests, ToolCallChecks) {
  // This builds a tool reply with a single text content item. The id is always a JSON string here,
  // matching the ids that call sends.
  auto toolResult = [](const std::string& id, const std::string& text, bool isError) {
    return *encodeJSON(json{{"id", id},
                            {"jsonrpc", "2.0"},
                            {"result", {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", isError}}}});
  };
  // The id is wrapped in quotes, while params is pasted in as raw JSON so malformed shapes can be
  // sent.
  auto call = [](const std::string& id, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":)" + params + "}";
  };
  const std::string notObject = "Invalid arguments: arguments must be an object";
  // No discovery file in the test's home: a tool that runs says the app is not running.
  const std::string ran = toolResult("run", ToolError::notRunning().message, true);

  ProtocolSession session;
  session.process().initialize();
  runCases(session, {
      {call("n1", R"({"name":5})"), {errorLine(-32602, "tools/call requires a tool name", R"("n1")")}, "name 5"},
      {call("n2", "{}"), {errorLine(-32602, "tools/call requires a tool name", R"("n2")")}, "no name"},
      {R"({"jsonrpc":"2.0","id":"n3","method":"tools/call"})",
       {errorLine(-32602, "tools/call requires a tool name", R"("n3")")}, "no params"},
      {call("u1", R"({"name":"say_hello"})"), {errorLine(-32602, "Unknown tool: say_hello", R"("u1")")}, "unknown"},
      {call("u2", R"({"name":"Speak"})"), {errorLine(-32602, "Unknown tool: Speak", R"("u2")")}, "case matters"},
      {call("a1", R"({"name":"list_voices","arguments":"x"})"), {toolResult("a1", notObject, true)}, "string"},
      {call("a2", R"({"name":"list_voices","arguments":null})"), {toolResult("a2", notObject, true)}, "null"},
      {call("a3", R"({"name":"list_voices","arguments":[]})"), {toolResult("a3", notObject, true)}, "array"},
  });

  // Accepted calls are answered from a queue, so each reply is read as it comes.
  const Case accepted[] = {
      {call("run", R"({"name":"list_voices"})"), {ran}, "no arguments: the tool runs"},
      {call("run", R"({"name":"list_voices","_meta":{"progressToken":{}}})"), {ran}, "object token: no progress"},
      {call("run", R"({"name":"list_voices","_meta":{"progressToken":true}})"), {ran}, "boolean token"},
      {call("run", R"({"name":"list_voices","_meta":[1]})"), {ran}, "_meta not an object"},
  };
  // Every accepted call uses the id "run", so all four expect the same reply. A progressToken that
  // is an object or a boolean, or a _meta that is not an object, does not block the call. The tool
  // still runs and reports that the app is not running.
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.why);
    session.process().send(c.input);
    // Only one reply line is expected per accepted call, so just the front of want is compared.
    EXPECT_EQ(session.process().readLine(), c.want.front());
  }
  // The ping's reply must be the only line returned. This checks that the accepted calls wrote
  // nothing beyond their single replies.
  EXPECT_EQ(session.line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), std::vector<std::string>{resultLine("1", "{}")})
      << "nothing else was written";
}

// Every hostile line gets exactly one reply, and the same session must then serve the next case. A
// top-level array of any depth is answered as not an object. Nesting inside a message is capped:
// nestedObject(511) plus the message object makes 512 levels and is served, while
// nestedObject(512) makes 513 and is a parse error. A NUL byte, even after a complete message,
// makes the line a parse error. An invalid byte inside a string is repaired, but outside a string
// it is refused. Lone surrogate escapes are refused.
TEST(ProtocolEndToEndTests, HostileInputNeverStopsTheServer) {
  constexpr std::size_t deep = 100000;
  // This returns depth objects, each under the key "a", with 1 at the centre. For example,
  // nestedObject(2) gives {"a":{"a":1}}.
  auto nestedObject = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  };
  // The nested value goes into params of a ping, so reading it is the only work the server does
  // with it.
  auto pingWith = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","id":"p","method":"ping","params":)" + params + "}";
  };
  const std::string pong = resultLine(R"("p")", "{}");
  // This is 10,485,760 bytes. It is served inside a valid ping and refused as bare text, so length
  // alone does not cause refusal.
  const std::string tenMegabytes(10 * 1024 * 1024, 'x');

  ProtocolSession session;
  session.process().initialize();
  runCases(session, {
      {std::string(deep, '[') + std::string(deep, ']'), {notAnObject}, "100,000 nested arrays"},
      {std::string(deep, '['), {parseError}, "100,000 unclosed arrays"},
      // Refused as unreadable: copying such a value for a tool would overflow a stack.
      {pingWith(nestedObject(deep)), {parseError}, "100,000 nested objects inside a message"},
      {pingWith(nestedObject(511)), {pong}, "512 levels with the message itself: served"},
      {pingWith(nestedObject(512)), {parseError}, "513 levels: refused"},
      {R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"list_voices","arguments":{"text":)" +
           nestedObject(deep) + "}}}",
       {parseError}, "deep tool arguments"},
      {pingWith(R"({"pad":")" + tenMegabytes + R"("})"), {pong}, "a 10 MB line"},
      {tenMegabytes, {parseError}, "10 MB of garbage"},
      {std::string("\0\0\0", 3), {parseError}, "NUL bytes"},
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0', {parseError}, "a NUL after a message"},
      {"\xff\xfe", {parseError}, "invalid UTF-8 outside a string"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\",\"method\":\"ping\"}", {resultLine("\"a\xef\xbf\xbd\"", "{}")},
       "invalid UTF-8 in a string is repaired"},
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", {parseError}, "lone high surrogate escape"},
      {R"({"jsonrpc":"2.0","id":"\udc00x","method":"ping"})", {parseError}, "lone low surrogate escape"},
      {R"({"jsonrpc":"2.0","id":"\ud83c\udfa7","method":"ping"})", {resultLine("\"\xf0\x9f\x8e\xa7\"", "{}")},
       "a surrogate pair is one character"},
      {R"({"jsonrpc":"2.0","id":"q\"\\\n\u0001","method":"ping"})", {resultLine(R"("q\"\\\n\u0001")", "{}")},
       "escapes written back"},
  });
}

}  // namespace
}  // namespace kestrune::test
