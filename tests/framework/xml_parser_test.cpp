/*
 * Tests the XML reader in four parts: the lexer `easy_xml_lexer`, the LR parse `easy_xml_syn` run
 * from an engine that `BuildLrEngine` builds once, the `XmlUnescape` helpers, and compiling the
 * engine from table text. `Parse` runs `easy_xml_syn` under console capture into a
 * `RecordingSink`, so each case compares the result flag, the console output and the flattened
 * event list. The tests expect events to reach the sink only when the whole document is accepted;
 * a rejected document leaves both sink and declaration untouched. The fixture builds the engine
 * once per suite before any parse. The `XmlTableText` tests use child processes to see a process
 * whose engine is not yet built.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "strova/log.h"
#include "strova_root.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "xml_events.h"
#include "xml_lexer.h"
#include "xml_parser.h"

namespace xml_parser_test {
namespace {

// Console line for a syntax failure. A lexical failure prints `kLexLine` first and then this one,
// as the expectation in `AcceptsAndRejectsDocuments` shows.
constexpr const char *kSyntaxLine = "easy_xml_syn: parse xml failed\n";
constexpr const char *kLexLine = "easy_xml_lexer: parse xml error\n";

// Every event as one line of text, in the order the sink got them.
class RecordingSink final : public IXmlEventSink {
 public:
  // Each entry is a kind word, a space and the token text, so `Count` can match on the kind as a
  // prefix.
  std::vector<std::string> events;

  void OnOpenName(const char *name) override { Add("open", name); }
  void OnCloseName(const char *name) override { Add("close", name); }
  void OnAttributeName(const char *name) override { Add("attr", name); }
  void OnAttributeValue(const char *token, int len) override {
    Add("value", std::string(token, len));
  }
  void OnText(const char *token, int len) override { Add("text", std::string(token, len)); }
  void OnCData(const char *token, int len) override { Add("cdata", std::string(token, len)); }
  void OnElementEnd() override { events.push_back("end"); }

  int Count(const std::string &kind) const {
    int n = 0;
    // `rfind(kind, 0) == 0` is a prefix test. For example, `Count("open")` counts every "open ..."
    // entry and nothing else.
    for (const std::string &e : events) n += e.rfind(kind, 0) == 0;
    return n;
  }

 private:
  void Add(const char *kind, const std::string &text) {
    events.push_back(std::string(kind) + " " + text);
  }
};

// Keeps the tagged lines written to it.
class RecordingLog final : public IEasyLog {
 public:
  std::vector<std::string> lines;

  // Every method except the tagged writes does nothing and reports success, so only tagged lines
  // reach `lines`.
  bool ApplySettings(const EasyLogSettings *) override { return true; }
  const EasyLogSettings *GetSettings() override { return nullptr; }
  void SetEcho(bool) override {}
  bool WriteNewLine() override { return true; }
  bool WriteTagged(const char *tag, const char *text) override {
    lines.push_back(std::string(tag) + ": " + text);
    return true;
  }
  // An untagged write is stored with an empty tag, so it appears as ": text".
  bool Write(const char *text) override { return WriteTagged("", text); }
  bool WriteObjectTagged(const char *, const md::md_class *, const void *) override { return true; }
  bool WriteObject(const md::md_class *, const void *) override { return true; }
  bool WriteFormat(const char *fmt, ...) override {
    va_list args;
    va_start(args, fmt);
    bool ok = WriteFormatTaggedV("", fmt, args);
    va_end(args);
    return ok;
  }
  bool WriteFormatTagged(const char *tag, const char *fmt, ...) override {
    va_list args;
    va_start(args, fmt);
    bool ok = WriteFormatTaggedV(tag, fmt, args);
    va_end(args);
    return ok;
  }
  bool WriteFormatTaggedV(const char *tag, const char *fmt, va_list args) override {
    char text[512];
    // `vsnprintf` cuts formatted text longer than 511 bytes to fit the buffer and keeps it
    // terminated.
    vsnprintf(text, sizeof text, fmt, args);
    return WriteTagged(tag, text);
  }
  bool WriteFormatV(const char *fmt, va_list args) override {
    return WriteFormatTaggedV("", fmt, args);
  }
  bool Clear() override { return true; }
  const char *GetFilePath() override { return ""; }
  bool IsOpen() override { return true; }
};

struct ParseOutcome {
  bool ok;
  std::string console;
  RecordingSink sink;
  XmlDeclInfo decl;
};

ParseOutcome Parse(const std::string &doc) {
  ParseOutcome out;
  // The declaration is filled with 'Z' first, so a test can tell whether the parser wrote it at
  // all.
  memset(&out.decl, 'Z', sizeof out.decl);
  testsupport::CaptureConsole();
  out.ok = easy_xml_syn(doc.data(), static_cast<int>(doc.size()), &out.decl, &out.sink);
  out.console = testsupport::CapturedConsole();
  return out;
}

class XmlParser : public testing::Test {
 protected:
  // Builds the shared engine with no root before any test in the suite parses. If the build fails,
  // the suite's tests stop.
  static void SetUpTestSuite() { ASSERT_TRUE(BuildLrEngine(nullptr)); }
};

enum Outcome { kAccepted, kSyntaxError, kLexicalError };

struct DocCase {
  const char *doc;
  Outcome outcome;
};

// For example, `Nested(3)` gives "<a><a><a></a></a></a>".
std::string Nested(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}

TEST_F(XmlParser, AcceptsAndRejectsDocuments) {
  // Each document is paired with the outcome the parse must give. Comments inside the list group
  // the cases by what they test.
  const DocCase cases[] = {
      {"<a></a>", kAccepted},
      {"<a />", kAccepted},
      {"<a x=\"1\"/>", kAccepted},
      {"<a ><b ></b ></a >", kAccepted},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a></a>\r\n", kAccepted},
      // Declaration pairs in any number and order, blanks skipped.
      {"<?xml standalone='yes' encoding=\"UTF-8\" version=\"1.0\" version=\"1.1\" ?><a />",
       kAccepted},
      {"<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"a.xsl\"?>\n<a />",
       kAccepted},
      {"<?xml-stylesheet type=\"text/xsl\"?><a />", kSyntaxError},
      {"<?xml version=\"1.0\"?><?xml-stylesheet version=\"1\"?><a />", kSyntaxError},
      {"<?xml?><a />", kSyntaxError},
      {"<a /><?xml version=\"1.0\"?>", kSyntaxError},
      // Blanks and comments before and after the declaration, and between tokens.
      {" \r\n<!-- c --> <?xml version=\"1.0\"?> <!-- d -->\n<a />", kAccepted},
      {"<a<!--1--> x<!--2-->=<!--3-->\"1\"<!--4-->><!--5-->t<!--6--></<!--7-->a<!--8-->>",
       kAccepted},
      {"<a></a>\n<!-- end -->\n", kAccepted},
      {"<a><![CDATA[<b>&x ]] > \"]]></a>", kAccepted},
      {"<a x='1' y = \"2\" z= '3' w =\"4\" />", kAccepted},
      {"<a x=\"1\"y=\"2\" />", kSyntaxError},
      {"<a x=\"1\" x=\"2\" />", kAccepted},
      // Keywords serve as names and as text.
      {"<xml version=\"1\" TYPE='t'><href>encoding Standalone xml-stylesheet</href></xml>",
       kAccepted},
      {"<a>x = 3.5 / 2 ; \xe4\xb8\xad\xe6\x96\x87 &41&lt;</a>", kAccepted},
      {"<a>it's</a>", kAccepted},
      // A name written right against "/" is not a name.
      {"<a/>", kSyntaxError},
      {"<a><b/></a>", kSyntaxError},
      // The blank after the root's '<' is skipped; inside content it is not.
      {"< a></a>", kAccepted},
      {"<a>< b /></a>", kSyntaxError},
      {"<a></b>", kAccepted},  // names are compared by the reader, not the grammar
      {"<a />x", kSyntaxError},
      {"<a /><b />", kSyntaxError},
      {"<a><b></a>", kSyntaxError},
      {"<a>x > y</a>", kSyntaxError},
      {"<!DOCTYPE a><a />", kSyntaxError},
      {"<a><!-- open</a>", kSyntaxError},
      {"", kSyntaxError},
      {" \r\n", kSyntaxError},
      {"<a x=\"a\"b\" />", kSyntaxError},
      // Bytes that fit no token.
      {"<a>&#65;</a>", kLexicalError},
      {"<a>x & y</a>", kLexicalError},
      {"<a>&nbsp;</a>", kLexicalError},
      {"<a>&AMP;</a>", kLexicalError},
      {"<a x=\"1></a>", kLexicalError},
      {"<a x=\"<\" />", kLexicalError},
      {"<a>\"</a>", kLexicalError},
  };
  for (const DocCase &c : cases) {
    SCOPED_TRACE(c.doc);
    ParseOutcome r = Parse(c.doc);
    EXPECT_EQ(r.ok, c.outcome == kAccepted);
    // An accepted document prints nothing, a syntax error prints one line, and a lexical error
    // prints the lexer's line and then the syntax line.
    const char *console = c.outcome == kAccepted      ? ""
                          : c.outcome == kSyntaxError ? kSyntaxLine
                                                      : "easy_xml_lexer: parse xml error\n"
                                                        "easy_xml_syn: parse xml failed\n";
    EXPECT_EQ(r.console, console);
  }
}

TEST_F(XmlParser, NestingBeyondTheStacksFailsCleanly) {
  ParseOutcome shallow = Parse(Nested(100));
  EXPECT_TRUE(shallow.ok);
  EXPECT_EQ(shallow.sink.Count("open"), 100);

  // At 5000 levels the parse fails with only the syntax line and delivers no events, while 100
  // levels succeed.
  ParseOutcome deep = Parse(Nested(5000));
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.console, kSyntaxLine);
  EXPECT_TRUE(deep.sink.events.empty());
}

TEST_F(XmlParser, EventsComeInBindCodeOrder) {
  ParseOutcome r = Parse(
      "<?xml version=\"1.0\" encoding='UTF-8' standalone=\"yes\"?>\r\n"
      "<root id=\"7\" type = 'x&amp;y'><name>a &lt;b=1.5</name>"
      "<xml><![CDATA[<raw>]]></xml><e /> Version</root>\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_STREQ(r.decl.version, "1.0");
  EXPECT_STREQ(r.decl.encoding, "UTF-8");
  EXPECT_STREQ(r.decl.standalong, "yes");
  // Content text comes as separate lexer tokens, not merged. For example, "a &lt;b=1.5" gives "a",
  // " ", "&lt;b", "=" and "1.5". Attribute values keep their quotes and escapes, and an empty
  // element still gets its "end".
  const std::vector<std::string> expected = {
      "open root",    "attr id",    "value \"7\"", "attr type",  "value 'x&amp;y'",
      "open name",    "text a",     "text  ",      "text &lt;b", "text =",
      "text 1.5",     "close name", "end",         "open xml",   "cdata <![CDATA[<raw>]]>",
      "close xml",    "end",        "open e",      "end",        "text  ",
      "text Version", "close root", "end",
  };
  EXPECT_EQ(r.sink.events, expected);
}

TEST_F(XmlParser, NothingReachesTheSinkWhenTheDocumentFails) {
  ParseOutcome r = Parse("<?xml version=\"1.0\"?><a x=\"1\"><b>t</b><c></a>");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.sink.events.empty());
  // The failed parse left the 'Z' fill in place, so the declaration was not written.
  EXPECT_EQ(r.decl.version[0], 'Z');

  ParseOutcome plain = Parse("<a />");
  ASSERT_TRUE(plain.ok);
  // The declaration is written on success even when the document has none.
  EXPECT_STREQ(plain.decl.version, "");  // no declaration: empty values
  EXPECT_STREQ(plain.decl.standalong, "");
}

// Documents with more events than the parser's first block holds (a few
// more, and many blocks more): they still come whole and in order, and when
// the very end is wrong none come. Slow under the thread sanitizer: that
// tree gives it a longer time-out (tests/framework/CMakeLists.txt).
TEST_F(XmlParser, BigDocumentsKeepEveryEventInOrder) {
  // Each item gives open, text, close and end. Adding "open list", "close list" and a final "end"
  // makes 4n+3 events, so 10000 items give 40003.
  for (const int items : {10000, 300000}) {  // four events each
    SCOPED_TRACE(items);
    std::string doc = "<list>";
    for (int i = 0; i < items; ++i) doc += "<i>" + std::to_string(i) + "</i>";
    doc += "</list>";
    ParseOutcome r = Parse(doc);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.sink.events.size(), size_t{4} * items + 3);
    EXPECT_EQ(r.sink.events.front(), "open list");
    for (int i = 0; i < items; ++i) {
      // Item i's four events start at index 1+4i, just after "open list".
      const std::string *e = &r.sink.events[1 + size_t{4} * i];
      if (e[0] != "open i" || e[1] != "text " + std::to_string(i) || e[2] != "close i" ||
          e[3] != "end") {
        ADD_FAILURE() << "item " << i << ": " << e[0] << ", " << e[1] << ", " << e[2];
        break;
      }
    }
    EXPECT_EQ(r.sink.events.back(), "end");

    // The last '>' becomes '<', so the document fails only at its very end, after every earlier
    // event was read.
    doc.back() = '<';  // "</list<"
    ParseOutcome broken = Parse(doc);
    EXPECT_FALSE(broken.ok);
    EXPECT_TRUE(broken.sink.events.empty());
  }
}

// Tokens longer than an event's packed length (2^27 bytes) keep theirs, and
// the events after them theirs. Slow under the thread sanitizer, like the
// test above, with the same longer time-out there.
TEST_F(XmlParser, TokensBeyondThePackedLengthKeepTheirLength) {
  // Lengths only: the sink copies none of the big texts.
  class LengthSink final : public IXmlEventSink {
   public:
    std::vector<std::pair<std::string, size_t>> events;
    void OnOpenName(const char *name) override { events.push_back({name, 0}); }
    void OnCloseName(const char *name) override { events.push_back({name, 0}); }
    void OnAttributeName(const char *name) override { events.push_back({name, 0}); }
    void OnAttributeValue(const char *, int len) override { events.push_back({"=", len}); }
    void OnText(const char *, int len) override { events.push_back({"text", len}); }
    void OnCData(const char *, int len) override { events.push_back({"cdata", len}); }
    void OnElementEnd() override { events.push_back({"end", 0}); }
  };
  // This is 2^27 + 5 bytes, just past the packed length named in the comment above.
  const size_t kLong = (size_t{1} << 27) + 5;
  std::string doc;
  doc.reserve(2 * kLong + 32);
  doc = "<a v=\"";
  doc.append(kLong, 'x');
  doc += "\">";
  doc.append(kLong + 1, '7');
  doc += "<b>z</b></a>";
  LengthSink sink;
  testsupport::CaptureConsole();
  // A null declaration pointer is accepted here.
  const bool ok = easy_xml_syn(doc.data(), static_cast<int>(doc.size()), nullptr, &sink);
  // Output is captured only to keep the console quiet; it is discarded.
  testsupport::CapturedConsole();
  ASSERT_TRUE(ok);
  // The attribute length `kLong`+2 counts its two quotes, and the text run is `kLong`+1 sevens.
  // The short events after them must keep their own lengths.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"a", 0}, {"v", 0},   {"=", kLong + 2}, {"text", kLong + 1}, {"b", 0}, {"text", 1},
      {"b", 0}, {"end", 0}, {"a", 0},         {"end", 0}};
  EXPECT_EQ(sink.events, expected);
}

TEST_F(XmlParser, CopiedTextsAreCutToTheirBounds) {
  const std::string name(20000, 'n');
  const std::string value(20000, 'v');
  const std::string long_decl(100, '9');
  ParseOutcome r = Parse("<?xml version=\"" + long_decl + "\" encoding=\"" + long_decl +
                         "\" standalone=\"" + long_decl + "\"?><" + name + " " + name + "=\"" +
                         value + "\">" + value + "</" + name + ">");
  ASSERT_TRUE(r.ok);
  // The version and encoding are cut to 63 characters and the `standalong` value to 31.
  EXPECT_EQ(std::string(r.decl.version), long_decl.substr(0, 63));
  EXPECT_EQ(std::string(r.decl.encoding), long_decl.substr(0, 63));
  EXPECT_EQ(std::string(r.decl.standalong), long_decl.substr(0, 31));
  // Element and attribute names are cut to 10239 characters, while the attribute value and the
  // text pass whole.
  const std::string cut = name.substr(0, 10239);
  const std::vector<std::string> expected = {
      "open " + cut,   "attr " + cut,  "value \"" + value + "\"",
      "text " + value, "close " + cut, "end"};
  EXPECT_EQ(r.sink.events, expected);
}

TEST_F(XmlParser, ParsesOnSeveralThreadsAtOnce) {
  // Each thread writes only its own flag, and the loop stops at the first wrong parse.
  auto worker = [](const std::string &tag, bool *ok) {
    for (int i = 0; i < 300 && *ok; ++i) {
      std::string n = tag + std::to_string(i);
      // The names differ on every pass and between threads, so events crossing between parses
      // would show up as a mismatch.
      std::string doc = "<" + n + " " + n + "_attr=\"" + n + "\"><" + n + "_child>" + n + "</" + n +
                        "_child></" + n + ">";
      RecordingSink sink;
      XmlDeclInfo decl;
      const std::vector<std::string> expected = {"open " + n,
                                                 "attr " + n + "_attr",
                                                 "value \"" + n + "\"",
                                                 "open " + n + "_child",
                                                 "text " + n,
                                                 "close " + n + "_child",
                                                 "end",
                                                 "close " + n,
                                                 "end"};
      *ok = easy_xml_syn(doc.data(), static_cast<int>(doc.size()), &decl, &sink) &&
            sink.events == expected;
    }
  };
  bool ok_a = true;
  bool ok_b = true;
  std::thread a(worker, "alpha", &ok_a);
  std::thread b(worker, "beta_longer_name", &ok_b);
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}

// Seeded truncations and byte changes of valid documents: whatever the parse
// says, an accepted document closes every element it opens and a rejected
// one delivers nothing. Run under the sanitizer build, this checks the bounds.
TEST_F(XmlParser, DamagedDocumentsNeverBreakTheParser) {
  const std::string docs[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<?xml-stylesheet type=\"t\" href=\"h\"?>\r\n"
      "<root a=\"1\" version='2'><x>t &amp; &41</x><!-- c --><y><![CDATA[z]]></y><e /></root>\r\n",
      Nested(40),
  };
  // A fixed seed gives the same mutations on every run.
  std::mt19937 rng(20240531);
  int accepted = 0;
  testsupport::CaptureConsole();
  auto check = [&](const std::string &doc) {
    RecordingSink sink;
    XmlDeclInfo decl;
    // Whatever the result, an accepted document must open and end elements in equal numbers, and a
    // rejected one must deliver nothing.
    if (easy_xml_syn(doc.data(), static_cast<int>(doc.size()), &decl, &sink)) {
      ++accepted;
      EXPECT_EQ(sink.Count("open"), sink.Count("end")) << doc;
    } else {
      EXPECT_TRUE(sink.events.empty()) << doc;
    }
  };
  for (const std::string &doc : docs) {
    // Every prefix is tried, from the empty string up to the whole document.
    for (size_t n = 0; n <= doc.size(); ++n) check(doc.substr(0, n));
    for (int i = 0; i < 2000; ++i) {
      std::string mutated = doc;
      // Each mutation sets one to three positions to random bytes.
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
        mutated[rng() % mutated.size()] = static_cast<char>(rng() % 256);
      }
      check(mutated);
    }
  }
  testsupport::CapturedConsole();
  // The untruncated documents are among the checks, so at least one parse must be accepted.
  EXPECT_GT(accepted, 0);
}

struct LexCase {
  std::string input;
  int token;
  std::string text;
};

TEST(XmlLexer, FirstTokenIsTheLongestMatch) {
  // Each case gives the first token and its text. For example, "==" yields a single "=". An
  // unclosed quote as in "'abc" comes back as a one-byte `TK_SP`. "type/>" yields the run "type/",
  // since the slash joins the run.
  const LexCase cases[] = {
      {"/>", TK_SELF_CLOSE, "/>"},
      {"<a", TK_LESS, "<"},
      {"</a", TK_CLOSE_FALG, "</"},
      {"<?xml", TK_VER_BEG, "<?"},
      {"==", TK_EQUAL, "="},
      {">>", TK_GREATE, ">"},
      {"?>", TK_VER_END, "?>"},
      {"\"a b=/?\" x", TK_ATTRIBUTE, "\"a b=/?\""},
      {"'a&amp;b&4f' x", TK_ATTRIBUTE, "'a&amp;b&4f'"},
      {"'abc", TK_SP, "'"},
      {"'a\"b'", TK_SP, "'"},
      {" \t\r\n x", TK_SP, " \t\r\n "},
      {"<![CDATA[a<b]]>c]]>", TK_CDATA, "<![CDATA[a<b]]>"},
      {"<!-- a -- b -->x-->", TK_OTHER, "<!-- a -- b -->"},
      {"xml ", TK_XML, "xml"},
      {"XML-StyleSheet ", TK_STYLE_SHEET, "XML-StyleSheet"},
      {"Version=", TK_VERSION, "Version"},
      {"encoding", TK_ENCODING, "encoding"},
      {"STANDALONE", TK_STANDALONE, "STANDALONE"},
      {"type>", TK_TYPE, "type"},
      {"href", TK_HREF, "href"},
      {"xmlns", TK_IDENTITY, "xmlns"},
      {"versions ", TK_IDENTITY, "versions"},
      {"_a1 b", TK_IDENTITY, "_a1"},
      {"xml-foo", TK_OTHER_VAL, "xml-foo"},
      {"type/>", TK_OTHER_VAL, "type/"},
      {"abc/>", TK_OTHER_VAL, "abc/"},
      {"1abc", TK_OTHER_VAL, "1abc"},
      {"a.b:c-d;e", TK_OTHER_VAL, "a.b:c-d;e"},
      {"&amp;x<", TK_OTHER_VAL, "&amp;x"},
      {"&4A;&quot;", TK_OTHER_VAL, "&4A;&quot;"},
      // A run ends before an '&' that starts no escape, up to the last bytes.
      {"x&41", TK_OTHER_VAL, "x&41"},
      {"1b&4", TK_OTHER_VAL, "1b"},
      {"1b&4g", TK_OTHER_VAL, "1b"},
      {"&41&", TK_OTHER_VAL, "&41"},
      {"1b&AMP;", TK_OTHER_VAL, "1b"},
      {"1b&am", TK_OTHER_VAL, "1b"},
      {"&aB&apos;&amp;&lt;&gt;&quot;&Fe=", TK_OTHER_VAL, "&aB&apos;&amp;&lt;&gt;&quot;&Fe"},
      {"\xe4\xb8\xad\xe6\x96\x87<", TK_OTHER_VAL, "\xe4\xb8\xad\xe6\x96\x87"},
      {std::string("\x01\x7f\0#", 4), TK_OTHER_VAL, std::string("\x01\x7f\0#", 4)},
  };
  for (const LexCase &c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh state for each input, starting from the state's default values.
    XmlLexState s;
    s.text = c.input.data();
    s.len = static_cast<int>(c.input.size());
    EXPECT_EQ(easy_xml_lexer(&s), c.token);
    // The token is the span `start`/`length` in the input, and `pos` must sit just past it.
    EXPECT_EQ(std::string(c.input.data() + s.start, s.length), c.text);
    EXPECT_EQ(s.pos, s.start + s.length);
  }
}

// Long runs are scanned many bytes at a time: whatever the offset of the
// stop (a blank, '=', a quote, '<', an '&' that starts no escape, the end)
// or of an escape around it, the run is the one a byte-wise reading gives.
TEST(XmlLexer, LongRunsStopWhereTheyEnd) {
  // Runs of raw bytes and "&XX" escapes, with and without entities among
  // them.
  const std::vector<std::vector<std::string>> alphabets = {
      {"&41", "a", "\xff", "&7e", "b", "\x01", "&00"},
      {"&41", "a", "&lt;", "\xff", "&quot;", "b", "&7e", "\x01"}};
  // Each stop must end the run before it. The empty stop makes the run reach the end of the input.
  const char *const stops[] = {" ", "\t", "=", "\"x\"", "'", "<a", ">", "&zz", "&4", "&AMP;", ""};
  for (const std::vector<std::string> &units : alphabets) {
    std::string run;
    for (size_t n = 1; n <= 40; ++n) {
      // The run grows by one unit per step, cycling through the alphabet up to 40 units. The stop
      // and the escapes near it therefore land at many offsets.
      run += units[(n - 1) % units.size()];
      for (const char *stop : stops) {
        const std::string input = run + stop;
        SCOPED_TRACE(testing::Message() << "run '" << run << "', stop '" << stop << "'");
        XmlLexState s;
        s.text = input.data();
        s.len = static_cast<int>(input.size());
        EXPECT_EQ(easy_xml_lexer(&s), TK_OTHER_VAL);
        EXPECT_EQ(std::string(input.data() + s.start, s.length), run);
      }
    }
  }
}

TEST(XmlLexer, EndAndErrors) {
  XmlLexState s;
  s.text = "";
  EXPECT_EQ(easy_xml_lexer(&s), kXmlLexEnd);
  // Asking again after the end still gives `kXmlLexEnd`.
  EXPECT_EQ(easy_xml_lexer(&s), kXmlLexEnd);

  for (const char *bad : {"&", "& ", "&#65;", "&AMP;", "&4", "&nbsp;", "\"abc", "\"a<b\""}) {
    SCOPED_TRACE(bad);
    // The state is reset because the previous case left its position behind.
    s = XmlLexState{};
    s.text = bad;
    s.len = static_cast<int>(strlen(bad));
    testsupport::CaptureConsole();
    EXPECT_EQ(easy_xml_lexer(&s), kXmlLexError);
    EXPECT_EQ(testsupport::CapturedConsole(), kLexLine);
  }
}

struct UnescapeCase {
  std::string in;
  std::string out;  // decoded text; empty with a console line for a bad escape
  int left;         // bytes left at the bad escape, 0 when none
};

TEST(XmlUnescapeTest, DecodesInPlace) {
  const UnescapeCase cases[] = {
      {"plain text", "plain text", 0},
      {"", "", 0},
      {"a&lt;b", "a<b", 0},
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\"", 0},
      {"&LT;&Gt;&AMP;&Apos;&QUOT;", "<>&'\"", 0},
      {"&41&4a&4A&7e&00x", std::string("AJJ~\0x", 6), 0},
      {"&amp;amp;", "&amp;", 0},
      {std::string("a\0b", 3), std::string("a\0b", 3), 0},
      {"a&b", "", 2},
      {"x&#65;", "", 5},
      {"ab&lt", "", 3},
      {"ab&4", "", 2},
      {"&nbsp;", "", 6},
      {"ok&", "", 1},
      {"ok&4", "", 2},
      {"&aB&Ab&amp;&a1", "\xAB\xAB&\xA1", 0},
      {"&am&41", "", 6},
  };
  for (const UnescapeCase &c : cases) {
    SCOPED_TRACE(c.in);
    // A bad escape prints "left len = " with the number of bytes left at the escape, between two
    // newlines.
    const std::string console_line = c.left ? "\nleft len = " + std::to_string(c.left) + "\n" : "";
    std::string buf = c.in;
    testsupport::CaptureConsole();
    int n = XmlUnescape(buf.data(), static_cast<int>(buf.size()));
    std::string console = testsupport::CapturedConsole();
    EXPECT_EQ(buf.substr(0, n), c.out);
    EXPECT_EQ(console, console_line);
    // Into a buffer of its own, the same.
    std::string out(c.in.size(), '\x55');
    testsupport::CaptureConsole();
    n = XmlUnescapeTo(c.in.data(), static_cast<int>(c.in.size()), out.data());
    console = testsupport::CapturedConsole();
    EXPECT_EQ(out.substr(0, n), c.out);
    EXPECT_EQ(console, console_line);
  }
  // A null buffer gives 0 whatever the length.
  EXPECT_EQ(XmlUnescape(nullptr, 5), 0);
}

// The text with one change, which must be found.
std::string Changed(const std::string &from, const std::string &to,
                    std::string text = XmlLrTableText()) {
  // Replaces only the first occurrence. If `from` is missing, a failure is recorded and the text
  // comes back unchanged.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The table text with the number after the first `key` changed by delta.
std::string Bumped(const std::string &key, int delta) {
  std::string text = XmlLrTableText();
  size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return text;
  at += key.size();
  // The number runs from just after `key` to the next double quote.
  size_t end = text.find('"', at);
  int n = std::stoi(text.substr(at, end - at));
  return text.replace(at, end - at, std::to_string(n + delta));
}

std::string WithFirstTransitionTwice() {
  std::string text = Bumped("<lr_trans_area total=\"", 1);
  size_t at = text.find("<lr_trans ");
  size_t end = text.find('\n', at);
  // The first `lr_trans` line, with its newline, is inserted before itself. The total was raised
  // by one, so the count matches but one transition appears twice.
  return text.insert(at, text.substr(at, end - at + 1));
}

TEST(XmlTableText, BrokenTextsBuildNoEngine) {
  const std::string text = XmlLrTableText();
  // Each text breaks the table in exactly one way: truncation, renamed sections, wrong totals, bad
  // numbers, unknown symbols or types, out-of-range indexes, or a duplicated transition.
  const std::string broken[] = {
      "",
      "not a table <",
      text.substr(0, text.size() / 2),
      Changed("</lr_infos>", "</lr_other>", Changed("<lr_infos>", "<lr_other>")),
      Bumped("<lr_alphabet total=\"", 1),
      Bumped("<lr_trans_area total=\"", -1),
      Changed("max_state_id=\"", "max_state_id=\"-"),
      Changed(" input=\"SP\"", " input=\"NOPE\""),
      Changed("type=\"REDUCE\" production=\"", "type=\"REDUCE\" production=\"9999"),
      Changed("type=\"SHIFT\" production=\"-1\" state_to=\"",
              "type=\"SHIFT\" production=\"-1\" "
              "state_to=\"9999"),
      Changed("type=\"SHIFT\"", "type=\"JUMP\""),
      Changed("bind_code_index=\"31\"", "bind_code_index=\"32\""),
      Changed("left_symbol=\"root\"", "left_symbol=\"IDENTITY\""),
      Changed("enum_def=\"TK_SELF_CLOSE\"", "enum_def=\"TK_SOMETHING\""),
      Changed("TYPE_TERMINATE,TYPE_END_MARK", "TYPE_TERMINATE"),
      Changed("<lr_states ", "<lr_stat "),
      WithFirstTransitionTwice(),
  };
  RecordingLog log;
  // The unchanged text compiles and logs nothing, so each failure below comes from its one change.
  ASSERT_NE(CompileLrEngine(text.c_str(), &log), nullptr);
  EXPECT_TRUE(log.lines.empty());
  for (const std::string &t : broken) {
    SCOPED_TRACE(t.substr(0, 200));
    log.lines.clear();
    EXPECT_EQ(CompileLrEngine(t.c_str(), &log), nullptr);
    // Each broken text gives a null engine and exactly one line under the "xml_error" tag.
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"xml_error: generate engine meta data from buf, failed"});
  }
  EXPECT_EQ(CompileLrEngine("", nullptr), nullptr);  // no log: no line, no crash
}

TEST(XmlTableText, WithoutAnEngineEveryParseFails) {
  RecordingSink sink;
  XmlDeclInfo decl;
  testsupport::CaptureConsole();
  // A null engine makes the parse fail without printing anything.
  EXPECT_FALSE(LrParse(nullptr, "<a />", 5, &decl, &sink));
  EXPECT_EQ(testsupport::CapturedConsole(), "");
  // A fresh process that has not built its engine yet.
  EXPECT_EXIT(
      {
        RecordingSink s;
        XmlDeclInfo d;
        bool parsed = easy_xml_syn("<a />", 5, &d, &s);
        bool built = BuildLrEngine(nullptr);
        exit(!parsed && built && easy_xml_syn("<a />", 5, &d, &s) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(XmlTableText, FirstBuildFixesTheContext) {
  // The root's logs go to the folder; the child ends without unwinding.
  const testsupport::DeathTestFolder folder("XML_TABLE_TEXT_DEATH_FOLDER");
  // In a child process, the first build with a root must record that root, its metadata manager
  // and its error log (or null when there is no log factory). A later build with no root keeps
  // them and still succeeds.
  EXPECT_EXIT(
      {
        auto owned = testsupport::MakeTestClock();
        CStrovaRoot root(std::move(owned.owner));
        bool built = BuildLrEngine(&root);
        const XmlContext &c = GetXmlContext();
        ILogFactory *logs = root.GetLogFactory();
        bool fixed = c.root == &root && c.metadata == root.GetMetaDataManager() &&
                     c.error_log == (logs ? logs->GetErrorLog() : nullptr);
        // A later call keeps the first call's context and result.
        bool kept = BuildLrEngine(nullptr) && GetXmlContext().root == &root;
        exit(built && fixed && kept && GetLrEngine() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace xml_parser_test
