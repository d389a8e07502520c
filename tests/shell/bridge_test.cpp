/*
 * Tests the bridge between the page and native code, one function at a time, with fixed inputs and
 * expected values. The tests chain the functions in the order a message travels. The output of
 * unwrap_top_frame goes to parse_message. The BridgeMessage that parse_message returns is what
 * judge weighs against an AccessTable and a CallSite. reply_for_page shapes what goes back to the
 * page. kTable and kPage are shared read-only fixtures, and asset_key, mime_type, opens_externally
 * and glob_match are checked as standalone mappings.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace tarno;
using namespace tarno::shell;

// Built once at static initialization and only read by the tests below; being const, no test can
// change the grants another test sees.
const AccessTable kTable = builtin_access_table();
// The app's own page in the main window; the third field marks the top frame, and the sub-frame
// case further down sets it to false.
const CallSite kPage{"main", "tarno://app/index.html", true};

// The op string goes in the name field, the same field parse_message fills from a plugin message's
// op key; args stay an empty object.
BridgeMessage plugin(std::string op) { return BridgeMessage{BridgeMessage::Kind::plugin, std::move(op), "{}"}; }
// Same shape as plugin, with Kind::command and the command's name.
BridgeMessage command(std::string name) { return BridgeMessage{BridgeMessage::Kind::command, std::move(name), "{}"}; }

TEST(AccessTable, GrantsTheDefaultSetsOnly) {
  // 119 grants in all; the loop below splits each at its first '|' to count the modules they span.
  EXPECT_EQ(kTable.allowed.size(), 119u);
  std::set<std::string_view> modules;
  // substr(0, find('|')) keeps the module part; an entry without '|' would count whole, since npos
  // takes the rest of the string.
  for (auto op : kTable.allowed) modules.insert(op.substr(0, op.find('|')));
  EXPECT_EQ(modules.size(), 14u);
  // The table's other settings are the window pattern main, local_only set and app_permissions
  // off; WhereTheCallComesFrom shows a window named settings losing its plugin grants.
  EXPECT_EQ(kTable.window_pattern, "main");
  EXPECT_TRUE(kTable.local_only);
  EXPECT_FALSE(kTable.app_permissions);
}

TEST(Judge, PluginOperations) {
  // What the page uses, and a sample of the other grants, pass.
  for (const char* op :
       {"dialog|open", "dialog|message", "dialog|save", "notification|is_permission_granted",
        "notification|request_permission", "notification|notify", "updater|check", "updater|download_and_install",
        "process|restart", "process|exit", "event|listen", "event|unlisten", "window|is_maximized", "window|is_focused",
        "window|is_visible", "opener|open_url"}) {
    // judge returns a Result that tests true when the call may go ahead.
    EXPECT_TRUE(judge(kTable, kPage, plugin(op))) << op;
  }
  // Everything that changes a window, opening a path, and unknown operations are refused
  // with the operation's name.
  const std::pair<const char*, const char*> refused[] = {
      {"window|set_size", "window.set_size not allowed"},
      {"window|hide", "window.hide not allowed"},
      {"window|close", "window.close not allowed"},
      {"window|set_position", "window.set_position not allowed"},
      {"window|destroy", "window.destroy not allowed"},
      {"opener|open_path", "opener.open_path not allowed"},
      {"webview|create_webview", "webview.create_webview not allowed"},
      {"app|default_window_icon", "app.default_window_icon not allowed"},
      {"fs|read_file", "fs.read_file not allowed"},
      {"shell|execute", "shell.execute not allowed"},
  };
  for (const auto& [op, text] : refused) {
    // The refusal text is the op with '|' turned into '.' plus " not allowed"; for example,
    // window|hide gives "window.hide not allowed".
    const auto s = judge(kTable, kPage, plugin(op));
    // ASSERT rather than EXPECT, so error() is never read from a passing result.
    ASSERT_FALSE(s) << op;
    EXPECT_EQ(s.error().text, text);
  }
}

TEST(Judge, WhereTheCallComesFrom) {
  // Commands pass from the app's own page with no lookup, whatever their name.
  EXPECT_TRUE(judge(kTable, kPage, command("get_identity")));
  // No command name is looked up in kTable, and an unknown name passes as readily as a real one,
  // so commands depend only on the page and the frame.
  EXPECT_TRUE(judge(kTable, kPage, command("nonexistent")));

  // Each site differs from kPage in one respect: the scheme, a host that must match exactly and
  // not by prefix (app.evil.com and apps both fail), an empty page address, or a sub-frame.
  const CallSite elsewhere[] = {
      {"main", "https://example.com/", true},             // remote content in the main window
      {"main", "tarno://app.evil.com/index.html", true},  // a look-alike host
      {"main", "tarno://apps/index.html", true},
      {"main", "file:///etc/passwd", true},
      {"main", "", true},
      {"main", "tarno://app/index.html", false},  // a sub-frame of our own page
  };
  for (const auto& site : elsewhere) {
    // A foreign page or a sub-frame loses commands and plugin operations alike.
    EXPECT_FALSE(judge(kTable, site, command("get_identity"))) << site.page_uri;
    EXPECT_FALSE(judge(kTable, site, plugin("dialog|open"))) << site.page_uri;
  }
  // Another window gets no plugin grant, but the app's commands stay its own.
  const CallSite other{"settings", "tarno://app/index.html", true};
  // The window name settings does not match the pattern main, so the plugin grants vanish.
  // Commands are judged by page and frame, so they still pass.
  EXPECT_FALSE(judge(kTable, other, plugin("dialog|open")));
  EXPECT_TRUE(judge(kTable, other, command("get_identity")));
}

TEST(ParseMessage, AcceptsBothKinds) {
  // args come back re-serialized compactly with sorted keys, which is why accept now precedes
  // transferId.
  auto c = parse_message(R"({"kind":"command","name":"respond_offer","args":{"transferId":"in-1","accept":true}})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->kind, BridgeMessage::Kind::command);
  EXPECT_EQ(c->name, "respond_offer");
  EXPECT_EQ(c->args_json, R"({"accept":true,"transferId":"in-1"})");

  // Key order in the input does not matter. A plugin message carries op instead of name, and null
  // args become an empty object.
  auto p = parse_message(R"({"args":null,"op":"dialog|open","kind":"plugin"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, BridgeMessage::Kind::plugin);
  EXPECT_EQ(p->name, "dialog|open");
  EXPECT_EQ(p->args_json, "{}");

  auto unicode = parse_message(R"({"kind":"command","name":"set_display_name","args":{"name":"Zoë \u2603"}})");
  ASSERT_TRUE(unicode);
  EXPECT_EQ(unicode->args_json, "{\"name\":\"Zo\xC3\xAB \xE2\x98\x83\"}");
}

TEST(ParseMessage, RefusesMalformed) {
  // Refused inputs: empty or non-object text; unclosed braces; a missing, empty or non-string
  // name; an unknown kind; args that are not an object (an array, or a string holding JSON); an op
  // without exactly one '|' with text on both sides; and a plugin message that uses name instead
  // of op.
  for (const char* bad : {"", "null", "[]", "\"text\"", "{", R"({"kind":"command"})", R"({"kind":"command","name":""})",
                          R"({"kind":"command","name":7})", R"({"kind":"other","name":"x"})",
                          R"({"kind":"command","name":"x","args":[1]})", R"({"kind":"command","name":"x","args":"{}"})",
                          R"({"kind":"plugin","op":"dialog"})", R"({"kind":"plugin","op":"|open"})",
                          R"({"kind":"plugin","op":"dialog|"})", R"({"kind":"plugin","op":"a|b|c"})",
                          R"({"kind":"plugin","name":"dialog|open"})"}) {
    EXPECT_FALSE(parse_message(bad)) << bad;
  }
}

// A command message whose args hold `depth` levels in all (the message object counts).
std::string nested_message(size_t depth, char open = '[') {
  const char close = open == '[' ? ']' : '}';
  // For objects, each level is an opening brace with key a, so every level is a well-formed
  // member.
  const std::string level = open == '[' ? "[" : "{\"a\":";
  std::string args;
  // The message object and the args object are two levels and the final empty pair is one more, so
  // the loop adds depth - 3 levels. For depth 32 that is 29 opens, giving 2 + 29 + 1 = 32.
  for (size_t i = 3; i < depth; ++i) args += level;
  args += open == '[' ? "[]" : "{}";
  // Closes the levels the loop opened. For a depth of 3 or less nothing is added on either side,
  // so the text is never shallower than 3 levels.
  args += std::string(depth > 3 ? depth - 3 : 0, close);
  return R"({"kind":"command","name":"get_identity","args":{"a":)" + args + "}}";
}

TEST(ParseMessage, RefusesMessagesBeyondTheBoundsWithoutReadingThem) {
  // The error text names 32 levels. The cases expect kMaxMessageDepth to pass and one level more
  // to fail, for arrays and objects alike.
  const std::string too_deep = "invalid bridge message: nested deeper than 32 levels";
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {nested_message(kMaxMessageDepth), ""},
      {nested_message(kMaxMessageDepth, '{'), ""},
      {nested_message(kMaxMessageDepth + 1), too_deep},
      {nested_message(100'000), too_deep},
      {nested_message(100'000, '{'), too_deep},
      // Unclosed: the bound stops the reading before the syntax error is found.
      {R"({"kind":"command","name":"x","args":{"a":)" + std::string(1'000'000, '['), too_deep},
      {R"({"kind":"command","name":"x","args":{"a":")" + std::string(kMaxMessageBytes, 'x') + "\"}}",
       "invalid bridge message: larger than 8 MiB"},
  };
  // The million-bracket case is refused for depth even though it never closes, so the depth check
  // runs while reading. The size case is kMaxMessageBytes of content plus the wrapper, so it
  // exceeds the limit by only the wrapper's bytes.
  for (const auto& c : cases) {
    const auto m = parse_message(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << (m ? "" : m.error().text);
    } else {
      // The failure message prints only the size, since these texts run to megabytes.
      ASSERT_FALSE(m) << c.text.size();
      EXPECT_EQ(m.error().text, c.error) << c.text.size();
    }
  }
  // The page's largest message, a long list of paths, is well inside them.
  std::string paths;
  // Each path is about 40 bytes plus quotes and a comma, so 20,000 of them make roughly 0.86 MB,
  // far under 8 MiB. The paths array sits only three levels deep (message, args, array).
  for (int i = 0; i < 20'000; ++i) paths += (i ? "," : "") + js_string("/home/someone/Pictures/holiday/" + std::to_string(i) + ".jpg");
  EXPECT_TRUE(parse_message(R"({"kind":"command","name":"send_to_peer","args":{"peerId":"p","paths":[)" + paths + "]}}"));
}

TEST(TopFrame, OnlyTheSecretMarksTheTopFrame) {
  const std::string inner = R"({"kind":"command","name":"get_identity","args":{}})";
  // Any fixed text will do as the secret; only an exact match of the frame field counts.
  const std::string secret = "5b0c8a4e-4a0b-4a3c-9d55-2f3a7c1e9b10";
  auto wrapped = [&](const std::string& frame) {
    // The wrapper holds the inner message as a JSON string, not as a nested object.
    std::string out = "{\"frame\":" + js_string(frame) + ",\"message\":" + js_string(inner) + "}";
    return out;
  };
  const auto top = unwrap_top_frame(wrapped(secret), secret);
  // With the right secret the mark is set, and the message comes back unescaped, equal to inner.
  EXPECT_TRUE(top.top_frame);
  EXPECT_EQ(top.message, inner);

  // A sub-frame's message is passed on unwrapped and unmarked, guessed secrets included.
  for (const std::string& text :
       {inner, wrapped("guess"), wrapped(""), wrapped(secret + "x"), "{\"frame\":\"" + secret + "\",\"message\":{}}",
        "{\"frame\":\"" + secret + "\",\"message\":\"x\",\"more\":1}", std::string("not json")}) {
    // The bare inner text, wrong, empty or lengthened secrets, a message given as an object, an
    // extra key and non-JSON text all come back unchanged and unmarked.
    const auto other = unwrap_top_frame(text, secret);
    EXPECT_FALSE(other.top_frame) << text;
    EXPECT_EQ(other.message, text);
  }
  // An empty secret marks nothing, even when the frame field is empty as well.
  EXPECT_FALSE(unwrap_top_frame(wrapped(""), "").top_frame);

  // A deep text is passed on unread whether or not it carries the secret; the message
  // reader then refuses it.
  const std::string deep = nested_message(100'000);
  // Raw deep text, or the secret paired with a deep object as the message, is not read into and
  // stays unmarked; parse_message then refuses it for depth.
  for (const std::string& text : {deep, "{\"frame\":" + js_string(secret) + ",\"message\":" + deep + "}"}) {
    const auto framed = unwrap_top_frame(text, secret);
    EXPECT_FALSE(framed.top_frame);
    EXPECT_FALSE(parse_message(framed.message));
  }
  // Quoted as a string, the deep text leaves the wrapper shallow, so the wrapper is read and
  // marked. The depth bound then falls on parse_message instead.
  const auto wrapped_deep = unwrap_top_frame("{\"frame\":" + js_string(secret) + ",\"message\":" + js_string(deep) + "}", secret);
  EXPECT_TRUE(wrapped_deep.top_frame);
  EXPECT_FALSE(parse_message(wrapped_deep.message));
  EXPECT_EQ(js_string("a\"b\u2028\xC3\xA9</script>"), "\"a\\\"b\\u2028\\u00e9</script>\"");
}

TEST(ReplyForPage, IsAlwaysJsonOrAPlainError) {
  using namespace std::string_literals;
  // The UTF-8 bytes of the replacement character; one copy stands in for each byte that cannot be
  // read as UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  // In the repair cases, a stray byte and a cut-off lead byte give two replacements, and an
  // invalid three-byte run gives three. A NUL inside a reply makes the reply not JSON, but inside
  // an error text it is replaced like a bad byte.
  const struct {
    Result<std::string> reply;
    std::string text;  // what the page gets
    bool ok;
  } cases[] = {
      {"null"s, "null", true},
      {R"([{"peer_id":"p","display_name":"Zo\u00eb","addr":"10.77.0.2:5"}])"s,
       R"([{"peer_id":"p","display_name":"Zo\u00eb","addr":"10.77.0.2:5"}])", true},
      // A text that is not valid UTF-8 is repaired, as events are.
      {"[{\"display_name\":\"a\xFF\xC3" "b\"}]"s, "[{\"display_name\":\"a" + fffd + fffd + "b\"}]", true},
      {"\"\xED\xA0\x80\""s, "\"" + fffd + fffd + fffd + "\"", true},
      // Deep but valid: checked without recursion.
      {std::string(100'000, '[') + std::string(100'000, ']'), std::string(100'000, '[') + std::string(100'000, ']'), true},
      // Never an empty string or anything else the page cannot parse.
      {""s, "the call produced a reply that is not JSON", false},
      {"not json"s, "the call produced a reply that is not JSON", false},
      {"[1,2"s, "the call produced a reply that is not JSON", false},
      {"\"a\0b\""s, "the call produced a reply that is not JSON", false},
      {"null null"s, "the call produced a reply that is not JSON", false},
      // Errors are plain text that survives the trip as a C string.
      {Error{ErrorKind::other, "Not a folder"}, "Not a folder", false},
      {Error{ErrorKind::other, "bad \xFF name\0 cut"s}, "bad " + fffd + " name" + fffd + " cut", false},
      {Error{ErrorKind::other, ""}, "the call failed", false},
  };
  for (const auto& c : cases) {
    const auto r = reply_for_page(c.reply);
    // ok() must match first, so the comparison below reads the value on success and the error text
    // on failure.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(r ? *r : r.error().text, c.text);
  }
}

TEST(AssetKey, MapsAddressesToKeys) {
  // Only the tarno scheme with host exactly app maps to a key. An empty path becomes /index.html,
  // query and fragment are dropped, and percent escapes are decoded, including lowercase hex and
  // %2F into a real slash. A .. segment (literal or encoded), a %00, and a bad or cut-short escape
  // give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"tarno://app/", "/index.html"},
      {"tarno://app", "/index.html"},
      {"tarno://app/index.html", "/index.html"},
      {"tarno://app/assets/index-DT9pA1hW.js?v=2#top", "/assets/index-DT9pA1hW.js"},
      {"tarno://app/a%20b/c%2Fd.txt", "/a b/c/d.txt"},
      {"tarno://app/%e2%98%83.svg", "/\xE2\x98\x83.svg"},
      {"tarno://app/../etc/passwd", std::nullopt},
      {"tarno://app/assets/%2e%2e/x", std::nullopt},
      {"tarno://app/a%00b", std::nullopt},
      {"tarno://app/a%zzb", std::nullopt},
      {"tarno://app/a%2", std::nullopt},
      {"tarno://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& [uri, key] : cases) EXPECT_EQ(asset_key(uri), key) << uri;
}

TEST(MimeType, ByExtension) {
  // The type follows the extension, case-insensitively as PNG shows. Text types carry a UTF-8
  // charset, and a dot in a folder name (assets.d/noext) is not an extension.
  EXPECT_EQ(mime_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("/assets/index-DT9pA1hW.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("/assets/index-R-Sfd1jf.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("/tarno-logo.PNG"), "image/png");
  EXPECT_EQ(mime_type("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("/assets.d/noext"), "application/octet-stream");
  EXPECT_EQ(mime_type("/file.unknown"), "application/octet-stream");
}

TEST(Links, OnlyAllowedAddressesLeaveTheApp) {
  struct Case {
    LinkClick click;
    bool external;
  };
  // The LinkClick fields after the address are the button, then the Ctrl, Shift, Meta, Alt and
  // target _blank flags. Only button 1 with Ctrl, Shift or a _blank target leaves the app, and
  // Meta or Alt cancels it. Of the schemes tried, only http, https, mailto and tel qualify.
  const Case cases[] = {
      {{"https://example.com/", 1, false, false, false, false, true}, true},        // target _blank
      {{"http://example.com/", 1, true, false, false, false, false}, true},         // Ctrl
      {{"mailto:someone@example.com", 1, false, true, false, false, false}, true},  // Shift
      {{"tel:+123", 1, false, false, false, false, true}, true},
      {{"https://example.com/", 1, false, false, false, false, false}, false},  // a plain click
      {{"https://example.com/", 2, false, false, false, false, true}, false},   // middle button
      {{"https://example.com/", 1, true, false, true, false, false}, false},    // Meta
      {{"https://example.com/", 1, false, false, false, true, true}, false},    // Alt
      {{"file:///etc/passwd", 1, false, false, false, false, true}, false},
      {{"javascript:alert(1)", 1, false, false, false, false, true}, false},
      {{"ftp://example.com/", 1, false, false, false, false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_externally(kTable, c.click), c.external) << c.click.uri;
}

TEST(Glob, Star) {
  // '*' matches any run of characters, including an empty one; without a star the whole text must
  // match.
  EXPECT_TRUE(glob_match("https://*", "https://"));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
