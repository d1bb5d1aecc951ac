/*
 * Checks the template engine from outside: small templates are parsed, run over one shared data
 * tree, and the page or the error message is compared as a whole. Render folds a parse failure and
 * an execution failure into the returned text, so a table of template and wanted text covers both
 * outcomes. The parse error test calls Parse directly, because those faults must show before there
 * is any data.
 */
#include "lib/htmltemplate/htmltemplate.h"

#include <gtest/gtest.h>

#include "base/strfmt/strings.h"

namespace ferrow::lib::htmltemplate {
namespace {

using Map = Value::Map;
using List = Value::List;

// The three entries cover the forms of Function::args: an exact count, any number (-1) and none
// (0).
FuncMap TestFuncs() {
  // The declared count of 2 lets the body index a[0] and a[1] without looking at the size: a call
  // with one argument already fails in Parse, with "want 2 got 1". An argument that is not a text
  // gives false, as the null checks come before the dereferences.
  return {{"hasPrefix", {2, [](std::span<const Value> a) -> Result<Value> {
                           return Value(a[0].AsString() != nullptr && a[1].AsString() != nullptr &&
                                        a[0].AsString()->starts_with(*a[1].AsString()));
                         }}},
          {"join", {-1, [](std::span<const Value> a) -> Result<Value> {
                      std::string out;
                      // Text() accepts every kind of value, so "Files", "-", 7, true and a nested
                      // join of "a" and "b" give "Files-7trueab".
                      for (const Value& v : a) out += v.Text();
                      return Value(out);
                    }}},
          {"fail", {0, [](std::span<const Value>) -> Result<Value> { return Unexpected(errors::New("it broke")); }}}};
}

// Empty, None and Never hold the false value of three kinds: text, list and time. There must be no
// field Missing, since an execution error case relies on its absence. The 5000 nanoseconds of When
// appear as ".000005" in the page.
Value Data() {
  return Map{{"Title", "Files"},
             {"Count", 3},
             {"Empty", ""},
             {"On", true},
             {"Owner", Map{{"Name", "ann"}, {"Home", Map{{"Path", "/home/ann"}}}}},
             {"Items", List{Map{{"Name", "a"}, {"Big", false}}, Map{{"Name", "b"}, {"Big", true}}}},
             {"None", List{}},
             {"When", time::Time::Unix(1700000000, 5000).UTC()},
             {"Never", time::Time()}};
}

// The prefixes keep the two failures apart: a case that wants "error: ..." does not pass if the
// template already fails to parse. The default data is built anew for each call.
std::string Render(std::string_view text, const Value& data = Data()) {
  auto t = Parse("t", text, TestFuncs());
  if (!t) return "parse error: " + t.error().Message();
  auto out = t->Execute(data);
  if (!out) return "error: " + out.error().Message();
  return *out;
}

TEST(HTMLTemplateTest, ActionsTable) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A few rows pin rules that are easy to break. Within range "." is the element, so the root's
  // title needs "$". One end closes a whole else-if chain. A "}}" inside a quoted text does not
  // end the action. A comment without dashes keeps the space before it, hence "aFilesb c".
  const std::vector<Case> cases = {
      {"plain text, no actions", "plain text, no actions"},
      {"{{.Title}} {{ .Count }} {{.On}} {{.Empty}}|", "Files 3 true |"},
      {"{{.Owner.Name}} {{.Owner.Home.Path}}", "ann /home/ann"},
      {"{{range .Items}}[{{.Name}} of {{$.Title}}]{{end}}", "[a of Files][b of Files]"},
      {"{{range .None}}x{{else}}none{{end}}", "none"},
      {"<ul>{{range .Items}}<li class=\"{{.Name}}\">{{if .Big}}<b>{{.Name}}</b>{{end}}</li>{{end}}</ul>",
       "<ul><li class=\"a\"></li><li class=\"b\"><b>b</b></li></ul>"},
      {"{{range .Items}}{{if .Big}}{{.Name}} is big{{else}}{{.Name}} is small{{end}};{{end}}",
       "a is small;b is big;"},
      {"{{if .Empty}}1{{else if .On}}2{{else}}3{{end}}", "2"},
      {"{{if .Empty}}1{{else if .Never}}2{{else}}3{{end}}", "3"},
      {"{{if hasPrefix .Owner.Home.Path \"/home/\"}}home{{else}}elsewhere{{end}}", "home"},
      {"{{if not (hasPrefix .Title `X`)}}no X{{end}}", "no X"},
      {"{{join .Title \"-\" 7 true (join \"a\" \"b\")}}", "Files-7trueab"},
      {"{{if and .On (eq .Count 3) (ne .Title \"x\")}}all{{end}} {{len .Items}}", "all 2"},
      {"{{.When}}", "2023-11-14 22:13:20.000005 +0000 UTC"},
      {"a  {{- .Title -}}  b {{/* dropped */}}c", "aFilesb c"},
      {"line\n  {{- /* trimmed */ -}}\n  next", "linenext"},
      {"{{\"}}\"}}", "}}"},
      {"{{.None}} {{.Count}}{{.Owner.Home}}", "[] 3map[Path:/home/ann]"},
  };
  // All rows share this line, so the template text is printed to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST(HTMLTemplateTest, ValuesEscapedForWhereTheyAreWritten) {
  struct Case {
    std::string text;
    Value v;
    std::string want;
  };
  // In an unquoted attribute a space, "=" or ">" would end or split the value, so they become
  // character references, and an empty value is written as "" because the next attribute would
  // otherwise be read as the value. The scheme check ignores case, a leading space and an inner
  // tab. It applies where the value begins the link: after "/x?q=" the same text passes, and so
  // does a colon that follows a slash.
  const std::vector<Case> cases = {
      {"<p>{{.}}</p>", "<b>&'\"", "<p>&lt;b&gt;&amp;&#39;&#34;</p>"},
      {"<a title=\"{{.}}\">", "x\" onclick=\"y", "<a title=\"x&#34; onclick=&#34;y\">"},
      {"<a title='{{.}}'>", "x' b='", "<a title='x&#39; b=&#39;'>"},
      {"<a title={{.}}>", "a b=c>", "<a title=a&#32;b&#61;c&#62;>"},
      {"<a title=x{{.}}>", "é ", "<a title=xé&#32;>"},
      {"<a title={{.}} class=c>", "", "<a title=\"\" class=c>"},
      {"<!-- {{.}} -->", "--><script>", "<!-- --&gt;&lt;script&gt; -->"},
      // A link may not start with a scheme that runs code.
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#unsafe-url\">"},
      {"<a href=\"{{.}}\">", " Java\tScript:x", "<a href=\"#unsafe-url\">"},
      {"<img src={{.}}>", "data:text/html,x", "<img src=&#35;unsafe-url>"},
      {"<a href=\"{{.}}\">", "https://x.example/?a=1&b=2", "<a href=\"https://x.example/?a=1&amp;b=2\">"},
      {"<a href=\"{{.}}\">", "./%5Bname:%5D/", "<a href=\"./%5Bname:%5D/\">"},
      {"<a href=\"/x?q={{.}}\">", "javascript:y", "<a href=\"/x?q=javascript:y\">"},
      {"<A HREF = \"{{.}}\">", "vbscript:y", "<A HREF = \"#unsafe-url\">"},
      {"<script>var a = 1 < 2;</script><p>{{.}}</p>", "<i>", "<script>var a = 1 < 2;</script><p>&lt;i&gt;</p>"},
      {"<title>{{.}}</title>", "</title>", "<title>&lt;/title&gt;</title>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.v), c.want) << c.text;
}

TEST(HTMLTemplateTest, ParseErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An unclosed block is reported at the line that opened it, 2 in the fourth row, not at the end
  // of the text. The last two rows hold because the escaping is chosen at parse time: both
  // branches of an if must end in the same place of the markup, and a range body, which may run
  // many times or not at all, must end where it began.
  const std::vector<Case> cases = {
      {"a\nb {{.Title", "template: t:2: unclosed action"},
      {"a\n\n{{end}}", "template: t:3: unexpected {{end}}"},
      {"{{if .On}}\n{{else}}\n{{else}}{{end}}", "template: t:3: unexpected {{else}} after {{else}}"},
      {"x\n{{if .On}}\n{{range .Items}}{{end}}\n", "template: t:2: unclosed {{if}}: no {{end}}"},
      {"{{range .Items}}{{else if .On}}{{end}}", "template: t:1: unexpected {{else if .On}}"},
      {"\n{{nope .Title}}", "template: t:2: function \"nope\" not defined"},
      {"{{hasPrefix .Title}}", "template: t:1: wrong number of args for hasPrefix: want 2 got 1"},
      {"{{.Title .Count}}", "template: t:1: only a function can take arguments"},
      {"{{}}", "template: t:1: empty action"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{\"abc}}", "template: t:1: unclosed action"},
      {"{{join (join .A}}", "template: t:1: unclosed left paren"},
      {"{{.A..B}}", "template: t:1: bad field name \".A..B\""},
      {"{{$x}}", "template: t:1: variables are not supported: \"$x\""},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"\n<a {{.Title}}>", "template: t:2: {{.Title}} inside a tag: only attribute values can be written"},
      {"<{{.Title}}>", "template: t:1: {{.Title}} inside the markup of a tag or comment start"},
      {"<script>\nvar t = \"{{.Title}}\";\n</script>",
       "template: t:2: {{.Title}} inside <script>: values cannot be written into scripts or style sheets"},
      {"<a onclick=\"f('{{.Title}}')\">",
       "template: t:1: {{.Title}} inside the onclick attribute: values cannot be written into scripts or style "
       "sheets"},
      {"<p {{if .On}}class=\"{{end}}x\">", "template: t:1: the branches of {{if}} end in different places of the markup"},
      {"{{range .Items}}<a href=\"{{end}}\">",
       "template: t:1: the parts of {{range}} end in another place of the markup than they begin"},
  };
  for (const Case& c : cases) {
    auto t = Parse("t", c.text, TestFuncs());
    // ASSERT rather than EXPECT, since the next line reads the error, which exists only if Parse
    // failed. It also ends the test at the first template that parses.
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Message(), c.want) << c.text;
  }
}

TEST(HTMLTemplateTest, ExecutionErrorsNameTheAction) {
  struct Case {
    std::string text;
    std::string want;
  };
  // These templates all parse; fields and kinds are known only once there is data. A field absent
  // from a map is an error, not an empty value, and a function's own message is wrapped with the
  // function's name.
  const std::vector<Case> cases = {
      {"x\n{{.Missing}}", "error: template: t:2: executing {{.Missing}}: can't evaluate field Missing"},
      {"{{.Title.Len}}", "error: template: t:1: executing {{.Title.Len}}: can't evaluate field Len in a value of kind text"},
      {"{{range .Title}}{{end}}", "error: template: t:1: executing {{range .Title}}: range can't iterate over a value of kind text"},
      {"{{fail}}", "error: template: t:1: executing {{fail}}: error calling fail: it broke"},
      {"{{eq .Title 3}}", "error: template: t:1: executing {{eq .Title 3}}: error calling eq: can't compare text with integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace ferrow::lib::htmltemplate
