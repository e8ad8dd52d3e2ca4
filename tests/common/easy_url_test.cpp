/*
 * Tests for CEasyUrl and the free scanners ScanAbsoluteUrl and ScanRelativeUrl. A table of cases
 * drives one parameterized test. Each case builds a CEasyUrl from a URL and an optional base and
 * checks validity. Valid cases then compare the flattened parts, the request path, the combined
 * text and the stored url and base. Separate tests cover Encode, the cached request path with
 * Reset, the failure text, and how the scanners cut a buffer in place.
 */
#include "common/easy_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace easy_url_test {
namespace {

// The parts as one line, "-" for an absent piece, so a table row states all of
// them at once and a failure shows every difference.
std::string Describe(const UrlParts &p) {
  // A null piece prints as "-", while an empty one prints nothing after its colon. So "path:"
  // means present but empty, and "path:-" means absent.
  auto text = [](const char *s) { return s ? s : "-"; };
  std::string out;
  out.append("host:").append(text(p.host)).append(" port:").append(text(p.port));
  out.append(" path:").append(text(p.path)).append(" file:").append(text(p.file_name));
  out.append(" ext:").append(text(p.extension)).append(" query:");
  // A pair with a null value prints as [name] with no "=", while an empty value prints [name=].
  // The query "flag&e=" therefore describes as [flag][e=].
  for (const UrlQueryPair &pair : p.query) {
    out.append("[").append(pair.name);
    if (pair.value) out.append("=").append(pair.value);
    out.append("]");
  }
  out.append(" params:").append(text(p.params)).append(" fragment:").append(text(p.fragment));
  return out;
}

struct UrlCase {
  std::string name;
  std::string url;
  const char *base;
  // When false, the three expected strings stay empty, because the test returns before comparing
  // them.
  bool valid;
  // Equals url whenever nothing in it needs escaping; otherwise it holds the %XX form the parser
  // produced.
  std::string combined;  // the encoded text that was scanned
  std::string parts;     // Describe of the parts
  // Expected GetRequestPath result: the path without its leading slash, followed by any params,
  // query and fragment.
  std::string request_path;
};

std::vector<UrlCase> Cases() {
  std::vector<UrlCase> cases = {
      {"AbsoluteWithEverything", "http://a.b:8080/x/y.z?k=v", nullptr, true,
       "http://a.b:8080/x/y.z?k=v",
       "host:a.b port:8080 path:x/y.z file:y.z ext:z query:[k=v] params:- fragment:-", "x/y.z?k=v"},
      {"HostOnly", "http://a.b", nullptr, true, "http://a.b",
       "host:a.b port:- path: file:- ext:- query: params:- fragment:-", ""},
      {"HostAndSlash", "http://a.b:81/", nullptr, true, "http://a.b:81/",
       "host:a.b port:81 path: file:- ext:- query: params:- fragment:-", ""},
      {"FolderPathHasNoFileName", "http://a.b/d/e/", nullptr, true, "http://a.b/d/e/",
       "host:a.b port:- path:d/e/ file:- ext:- query: params:- fragment:-", "d/e/"},
      {"QueryRightAfterHost", "http://a.b?k=v", nullptr, true, "http://a.b?k=v",
       "host:a.b port:- path: file:- ext:- query:[k=v] params:- fragment:-", "?k=v"},
      {"BlankBackslashHighBytePlusEncoded", "http://a.b/my dir\\f\xE4+.txt?q=a b", nullptr, true,
       "http://a.b/my%20dir/f%E4%2B.txt?q=a%20b",
       "host:a.b port:- path:my%20dir/f%E4%2B.txt file:f%E4%2B.txt ext:txt query:[q=a%20b] "
       "params:- fragment:-",
       "my%20dir/f%E4%2B.txt?q=a%20b"},
      {"EscapedTextPassesThrough", "http://a.b/a%20b%2F", nullptr, true, "http://a.b/a%20b%2F",
       "host:a.b port:- path:a%20b%2F file:a%20b%2F ext:- query: params:- fragment:-", "a%20b%2F"},
      {"PairWithoutEqualsGetsOne", "http://a.b/p?flag&k=v&e=", nullptr, true,
       "http://a.b/p?flag&k=v&e=",
       "host:a.b port:- path:p file:p ext:- query:[flag][k=v][e=] params:- fragment:-",
       "p?flag=&k=v&e="},
      {"EmptyPairsDropped", "http://a.b/p?a=1&&b=2&", nullptr, true, "http://a.b/p?a=1&&b=2&",
       "host:a.b port:- path:p file:p ext:- query:[a=1][b=2] params:- fragment:-", "p?a=1&b=2"},
      {"ValueHoldsEquals", "http://a.b/p?a=b=c", nullptr, true, "http://a.b/p?a=b=c",
       "host:a.b port:- path:p file:p ext:- query:[a=b=c] params:- fragment:-", "p?a=b=c"},
      {"ParamsQueryFragmentInOrder", "http://a.b/f.tar.gz;type=a?k=v#sec/2", nullptr, true,
       "http://a.b/f.tar.gz;type=a?k=v#sec/2",
       "host:a.b port:- path:f.tar.gz file:f.tar.gz ext:gz query:[k=v] params:type=a "
       "fragment:sec/2",
       "f.tar.gz;type=a?k=v#sec/2"},
      {"UpperCaseScheme", "HTTP://A.B/X", nullptr, true, "HTTP://A.B/X",
       "host:A.B port:- path:X file:X ext:- query: params:- fragment:-", "X"},
      {"RelativeAgainstFileBase", "img/x.png", "http://h.c:81/dir/page.html?s=1", true,
       "http://h.c:81/dir/img/x.png",
       "host:h.c port:81 path:dir/img/x.png file:x.png ext:png query: params:- fragment:-",
       "dir/img/x.png"},
      {"RelativeAgainstFolderBase", "x?q=1", "http://h.c/d/", true, "http://h.c/d/x?q=1",
       "host:h.c port:- path:d/x file:x ext:- query:[q=1] params:- fragment:-", "d/x?q=1"},
      {"RelativeAgainstHostOnlyBase", "x", "http://h.c", true, "http://h.c/x",
       "host:h.c port:- path:x file:x ext:- query: params:- fragment:-", "x"},
      {"RootedReferenceKeepsItsQuery", "/r/y?q=1#f", "http://h.c/d/p", true, "http://h.c/r/y?q=1#f",
       "host:h.c port:- path:r/y file:y ext:- query:[q=1] params:- fragment:f", "r/y?q=1#f"},
      {"AbsoluteIgnoresBase", "http://a.b/x", "http://h.c/d/", true, "http://a.b/x",
       "host:a.b port:- path:x file:x ext:- query: params:- fragment:-", "x"},
      {"NoSchemeNoBase", "a.b/x", nullptr, false, "", "", ""},
      {"NoSchemeInvalidBase", "x", "h.c", false, "", "", ""},
      {"OtherScheme", "ftp://a.b/x", nullptr, false, "", "", ""},
      {"BrokenEscape", "http://a.b/x%2", nullptr, false, "", "", ""},
      {"BrokenEscapeInQuery", "http://a.b/x?k=%zz", nullptr, false, "", "", ""},
      {"EmptyHost", "http:///x", nullptr, false, "", "", ""},
      {"PortNotDigits", "http://a.b:8x/", nullptr, false, "", "", ""},
      {"EmptyPort", "http://a.b:/x", nullptr, false, "", "", ""},
      {"BadHostCharacter", "http://a&b/", nullptr, false, "", "", ""},
      {"EscapedHostCharacter", "http://user@a.b/", nullptr, true, "http://user%40a.b/",
       "host:user%40a.b port:- path: file:- ext:- query: params:- fragment:-", ""},
  };

  // Every pair of a long query is kept and written back.
  UrlCase many{"FortyPairsAllKept", "http://a.b/q?", nullptr, true, "", "", "q?"};
  // Built alongside many.url so the expected description lists the same forty pairs in the same
  // order.
  std::string pairs_described;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    const std::string pair = std::string("k").append(n).append("=v").append(n);
    // The ternary leaves out the "&" before the first pair, giving "k0=v0&k1=v1&...&k39=v39".
    many.url.append(i ? "&" : "").append(pair);
    many.request_path.append(i ? "&" : "").append(pair);
    pairs_described.append("[").append(pair).append("]");
  }
  // No pair needs escaping, so the encoded text is the url unchanged.
  many.combined = many.url;
  many.parts =
      "host:a.b port:- path:q file:q ext:- query:" + pairs_described + " params:- fragment:-";
  cases.push_back(many);

  // A URL far beyond 2047 characters is taken whole.
  const std::string segment(3000, 's');
  cases.push_back({"LongUrlKeptWhole", "http://a.b/" + segment + "/end.bin", nullptr, true,
                   "http://a.b/" + segment + "/end.bin",
                   "host:a.b port:- path:" + segment +
                       "/end.bin file:end.bin ext:bin query: params:- fragment:-",
                   segment + "/end.bin"});
  return cases;
}

// Found by gtest through argument-dependent lookup, so failure messages show the case name instead
// of a byte dump of the struct.
void PrintTo(const UrlCase &c, std::ostream *os) {
  *os << c.name;
}

class UrlTableTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTableTest, PartsAndRequestPath) {
  const UrlCase &c = GetParam();
  CEasyUrl url(c.url.c_str(), c.base);
  // The parser's own failure text is attached so a wrong validity result shows why parsing
  // stopped.
  ASSERT_EQ(url.IsValid(), c.valid) << url.FailureText();
  const UrlParts &parts = url.GetParts();
  // An invalid URL must leave host null and the request path empty, and nothing else is checked.
  if (!c.valid) {
    EXPECT_EQ(parts.host, nullptr);
    EXPECT_EQ(url.GetRequestPath(), "");
    return;
  }
  EXPECT_EQ(Describe(parts), c.parts);
  EXPECT_EQ(url.GetRequestPath(), c.request_path);
  EXPECT_EQ(parts.combined, c.combined);
  EXPECT_EQ(parts.url, c.url);
  EXPECT_STREQ(parts.base, c.base ? c.base : "");
}

// Each case name becomes the test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Urls, UrlTableTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<UrlCase> &info) {
                           return info.param.name;
                         });

TEST(EasyUrlTest, EncodeCopiesEscapesAndTurnsBackslashes) {
  std::string out = "left over";
  const char text[] = "aZ9 #%&-./:;=?_~\\+\"<>\x7f\x80\xE4\xFF";
  // sizeof counts the terminating NUL, so it is encoded too and shows up as the trailing %00.
  // Out's earlier "left over" text is replaced, not appended to.
  CEasyUrl::Encode(text, sizeof text, out);  // the NUL too
  EXPECT_EQ(out, "aZ9%20#%&-./:;=?_~/%2B%22%3C%3E%7F%80%E4%FF%00");
  // A null input empties out even though a nonzero length is passed.
  CEasyUrl::Encode(nullptr, 5, out);
  EXPECT_EQ(out, "");
}

TEST(EasyUrlTest, RequestPathIsBuiltOnceAndResetForgetsAll) {
  CEasyUrl url("http://a.b/x?k=v");
  const std::string &first = url.GetRequestPath();
  // Equal addresses show the second call returns the same cached string rather than building a new
  // one.
  EXPECT_EQ(&url.GetRequestPath(), &first);
  EXPECT_EQ(first, "x?k=v");

  // After Reset the object matches an invalid URL: host is null, the query is empty and the
  // request path is "".
  url.Reset();
  EXPECT_FALSE(url.IsValid());
  EXPECT_EQ(url.GetParts().host, nullptr);
  EXPECT_TRUE(url.GetParts().query.empty());
  EXPECT_EQ(url.GetRequestPath(), "");
}

TEST(EasyUrlTest, FailureTextNamesCombinedBaseAndUrl) {
  // The base "h.c" has no scheme, so the combined text cannot parse.
  CEasyUrl url("x y", "h.c");
  ASSERT_FALSE(url.IsValid());
  // The base had no '/', so one was added before combining.
  EXPECT_EQ(url.FailureText(), "fail to parse url: '', combined by: 'h.c/', 'x y'");
  EXPECT_STREQ(CEasyUrl::kFailTag, "url parse");
}

TEST(EasyUrlTest, ScannersCutTheCopyInPlace) {
  std::string text = "http://h:1/p;a?n=v#f";
  UrlParts parts;
  ASSERT_TRUE(ScanAbsoluteUrl(text.data(), text.size(), parts));
  // The explicit length 20 keeps the embedded NULs. The literal is split so that "\0" followed by
  // "1" is not read as the octal escape "\01". Each delimiter after the scheme (':', '/', ';',
  // '?', '=', '#') is overwritten by a NUL, so the string keeps its original 20 bytes.
  EXPECT_EQ(text, std::string("http://h\0"
                              "1\0p\0a\0n\0v\0f",
                              20));
  EXPECT_EQ(parts.host, text.data() + 7);

  std::string relative = "/p/q.r?x";
  UrlParts rel;
  // A relative scan leaves host and port null and keeps the leading slash in the path.
  ASSERT_TRUE(ScanRelativeUrl(relative.data(), relative.size(), rel));
  EXPECT_EQ(Describe(rel),
            "host:- port:- path:/p/q.r file:q.r ext:r query:[x] params:- fragment:-");
  // A NUL inside the text is outside the grammar.
  std::string inner("http://h/a\0b", 12);
  EXPECT_FALSE(ScanAbsoluteUrl(inner.data(), inner.size(), parts));
}

}  // namespace
}  // namespace easy_url_test
