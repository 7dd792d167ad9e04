/*
 * Tests the mail renderer, which turns a Content into a Message. renderText lays out plain text
 * that always ends in a fixed signature. renderHTML builds a page in which every inserted value is
 * escaped and link targets are normalised or refused. Render pairs both outputs into a Message,
 * and newIssueMessage fills a Content for a new-issue alert. Each test builds its Content by hand
 * and then either compares exact text or searches the HTML for fragments, so any change to
 * spacing, escaping or link handling shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/mail/message.h"
#include "internal/mail/new_issue.h"

namespace zavro::mail {
namespace {

// Expected tail of every text rendering, even for an empty Content; the non-ASCII bytes and
// kProductURL appear exactly as the renderer writes them.
const std::string kSignature = std::string("--\nzavro \xC2\xB7 ") + std::string(kProductURL) + "\n";

TEST(RenderText, Layout) {
  struct Case {
    const char* name;
    Content content;
    std::string want;
  };
  // Preheader and ActionLabel never reach the text form: the expected string holds neither, only
  // the URL indented by two spaces, and the empty middle body entry leaves three newlines between
  // one and two.
  Content full;
  full.Preheader = "hidden";
  full.Greeting = "Hello.";
  full.Body = {"one", "", "two"};
  full.ActionLabel = "Open";
  full.ActionURL = "https://x.test/a";
  full.AfterAction = {"after"};
  full.Footnote = "small print";
  // In text, a URL without a label still gets its indented line; OptionalRows shows that HTML
  // drops the link in that case.
  Content url_without_label;
  url_without_label.ActionURL = "/relative";
  Content only_body;
  only_body.Body = {"Just this."};
  const Case cases[] = {
      {"everything", full,
       "Hello.\n\none\n\n\ntwo\n\n  https://x.test/a\n\nafter\n\nsmall print\n\n" + kSignature},
      {"url without label", url_without_label, "  /relative\n\n" + kSignature},
      {"only a body", only_body, "Just this.\n\n" + kSignature},
      {"empty", Content{}, kSignature},
  };
  for (const Case& c : cases) EXPECT_EQ(renderText(c.content), c.want) << c.name;
}

TEST(RenderHTML, EscapesEveryInsertedValue) {
  Content c;
  c.Preheader = "pre <b>";
  c.Greeting = "Tom & \"Jerry\"";
  c.Body = {"<script>alert('x')</script>"};
  c.ActionLabel = "<i>go</i>";
  c.ActionURL = "https://x.test/a b?q=\"<>\"&r=1";
  c.Footnote = "it's";
  // The subject goes into the title, so it is escaped as well; double quotes become &#34; and
  // apostrophes &#39;.
  std::string html = renderHTML("<Subject>", c);
  EXPECT_NE(html.find("<title>&lt;Subject&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("pre &lt;b&gt;"), std::string::npos);
  EXPECT_NE(html.find("Tom &amp; &#34;Jerry&#34;"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;i&gt;go&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(html.find("it&#39;s"), std::string::npos);
  // The button and the fallback link both carry the normalised target.
  const std::string href = "href=\"https://x.test/a%20b?q=%22%3C%3E%22&amp;r=1\"";
  // Worked case: the space becomes %20, the quotes %22 and the angle brackets %3C and %3E, then
  // the & is written as &amp; inside the attribute; searching again from first + 1 proves there is
  // a second, separate occurrence.
  size_t first = html.find(href);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(html.find(href, first + 1), std::string::npos);
}

TEST(RenderHTML, LinkTargets) {
  struct Case {
    const char* url;
    const char* href;
  };
  // Scheme checks ignore letter case and swap javascript, data and vbscript targets for the fixed
  // placeholder. Allowed schemes and relative paths pass, spaces and non-ASCII bytes are
  // percent-encoded, and an existing %41 is kept rather than encoded twice.
  const Case cases[] = {
      {"javascript:alert(1)", "#ZgotmplZ"},
      {"JavaScript:alert(1)", "#ZgotmplZ"},
      {"data:text/html,x", "#ZgotmplZ"},
      {"vbscript:x", "#ZgotmplZ"},
      {"HTTPS://x.test/", "HTTPS://x.test/"},
      {"http://x.test/%41", "http://x.test/%41"},
      {"mailto:ada@x.test", "mailto:ada@x.test"},
      {"/projects/web app/issues", "/projects/web%20app/issues"},
      {"./a:b", "./a:b"},  // a colon after a slash is no scheme
      {"https://x.test/\xC3\xA9", "https://x.test/%C3%A9"},
  };
  for (const Case& c : cases) {
    Content content;
    content.ActionLabel = "Open";
    content.ActionURL = c.url;
    std::string html = renderHTML("s", content);
    EXPECT_NE(html.find(std::string("href=\"") + c.href + "\""), std::string::npos) << c.url;
  }
}

TEST(Render, JavascriptURLRefusedInHTMLButKeptInText) {
  Content c;
  c.ActionLabel = "Open";
  c.ActionURL = "javascript:alert(document.cookie)";
  // Render returns a Result, and only the HTML is filtered: the text form keeps the raw URL on its
  // indented line.
  base::Result<Message> m = Render("Subject", c);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Subject, "Subject");
  EXPECT_EQ(m->HTML.find("href=\"javascript:"), std::string::npos);
  EXPECT_NE(m->HTML.find("href=\"#ZgotmplZ\""), std::string::npos);
  // Shown (escaped) as the fallback link's text, never as a target.
  EXPECT_NE(m->HTML.find(">javascript:alert(document.cookie)</a>"), std::string::npos);
  EXPECT_NE(m->Text.find("  javascript:alert(document.cookie)\n"), std::string::npos);
}

TEST(RenderHTML, OptionalRows) {
  // A URL without a label gives neither a button nor the fallback sentence in HTML.
  Content no_label;
  no_label.ActionURL = "https://x.test/";
  no_label.Body = {"b"};
  std::string html = renderHTML("s", no_label);
  EXPECT_EQ(html.find("href="), std::string::npos);
  EXPECT_EQ(html.find("If the button does not work"), std::string::npos);

  Content all = no_label;
  all.ActionLabel = "Open";
  all.AfterAction = {"after one", "after two"};
  all.Footnote = "foot";
  html = renderHTML("s", all);
  EXPECT_NE(html.find("If the button does not work, paste this into your browser:"), std::string::npos);
  EXPECT_NE(html.find(">after two</p>"), std::string::npos);
  EXPECT_NE(html.find(">foot</p>"), std::string::npos);
  EXPECT_NE(html.find(std::string("zavro \xC2\xB7 ") + std::string(kProductURL)), std::string::npos);
}

TEST(NewIssueMessage, Content) {
  struct Case {
    const char* panel_url;
    const char* project;
    const char* link;  // as shown in the text
  };
  const Case cases[] = {
      {"https://errors.example.com", "web", "https://errors.example.com/projects/web/issues"},
      {"", "my app", "/projects/my app/issues"},
  };
  for (const Case& c : cases) {
    // An empty panel URL leaves the link relative, and the project name containing a space appears
    // unencoded in the text; the message is escaped only in the HTML.
    base::Result<Message> m = newIssueMessage(c.panel_url, c.project, "TypeError: x is <undefined>", "error");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Subject, std::string("New issue in ") + c.project);
    EXPECT_EQ(m->Text, std::string("A new issue was captured.\n\nTypeError: x is <undefined>\n\nProject: ") +
                           c.project + " \xC2\xB7 level: error\n\n  " + c.link +
                           "\n\nYou are receiving this because a new-issue alert is set on this project.\n\n" +
                           kSignature);
    EXPECT_NE(m->HTML.find(">Open in zavro</a>"), std::string::npos);
    EXPECT_NE(m->HTML.find("TypeError: x is &lt;undefined&gt;"), std::string::npos);
  }
}

}  // namespace
}  // namespace zavro::mail
