/*
 * Tests embedded file trees and the HTTP file server built on them. FindTree looks a tree up by
 * name, and the tree lists its files in sorted order and answers Find for files and IsDir for
 * folders. AppFileName maps request paths to tree names, falling back to the application page.
 * FileServer runs behind a real Server on a loopback port and is driven with raw HTTP/1.1 text
 * through Fetch. ServeContent is called directly on a ResponseWriter to check the date conditions
 * that embedded files, having no time, cannot exercise.
 */
#include "internal/http/file_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/http/http_date.h"
#include "internal/http/server.h"
#include "tests/unit/http/test_client.h"

namespace zavro::http {
namespace {

using testing::Fetch;

// Every test below needs this tree, so a missing tree aborts the binary instead of failing one
// test.
const Tree& TestTree() {
  const Tree* tree = FindTree("http_testdata");
  if (!tree) abort();
  return *tree;
}

TEST(EmbeddedTreeTest, HoldsTheFolderByName) {
  const Tree& tree = TestTree();
  std::vector<std::string> names;
  for (const auto& f : tree.files()) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"assets/app.js", "assets/style.css", "digits.txt", "docs/guide/index.html",
                                             "docs/readme.txt", "index.html", "logo.svg"}));
  // Find answers only files: "docs" gives nullptr but IsDir("docs") is true. IsDir accepts a
  // trailing slash, treats "" as the root folder and does not match on a name prefix ("doc").
  // ETags are quoted and differ between files with different content.
  ASSERT_NE(tree.Find("digits.txt"), nullptr);
  EXPECT_EQ(tree.Find("digits.txt")->data, "0123456789");
  EXPECT_EQ(tree.Find("digits.txt")->etag.front(), '"');
  EXPECT_NE(tree.Find("digits.txt")->etag, tree.Find("index.html")->etag);
  EXPECT_EQ(tree.Find("docs"), nullptr);
  EXPECT_TRUE(tree.IsDir("docs"));
  EXPECT_TRUE(tree.IsDir("docs/guide/"));
  EXPECT_TRUE(tree.IsDir(""));
  EXPECT_FALSE(tree.IsDir("doc"));
  EXPECT_FALSE(tree.IsDir("index.html"));
  EXPECT_EQ(FindTree("no-such-tree"), nullptr);
}

// The leading slash is dropped; unknown paths, whether missing assets or client-side routes,
// become index.html, and a folder name is returned as it is for ServeFile to handle.
TEST(AppFileNameTest, FallsBackToTheApplicationPage) {
  const Tree& tree = TestTree();
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets/missing.js", "index.html"},
      {"/projects/web/issues", "index.html"},
      {"/docs", "docs"},  // a folder: ServeFile redirects or serves its index
      {"/index.html", "index.html"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(AppFileName(tree, path), name) << path;
}

class FileServerTest : public ::testing::Test {
 protected:
  // A fresh server per test; the callback gets the tree name of each served file and adds the
  // long-lived cache header only under assets/, which the logo.svg case checks is absent
  // elsewhere. Port 0 lets the system pick a port, read back through address().
  void SetUp() override {
    server_ = std::make_unique<Server>(FileServer(TestTree(), [](std::string_view name, Headers& h) {
      if (name.starts_with("assets/")) h.Set("Cache-Control", "public, max-age=31536000, immutable");
    }));
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    server_->Start();
  }

  // Extra headers must each end in CRLF; the final CRLF closes the header block. The flag marks
  // HEAD, whose reply carries Content-Length with no body.
  std::optional<testing::Reply> Do(const std::string& method, const std::string& target, const std::string& headers = "") {
    return Fetch(server_->address(), method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n",
                 method == "HEAD");
  }

  std::unique_ptr<Server> server_;
};

TEST_F(FileServerTest, ServesFilesFoldersAndRedirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
    // An expected value of "" means the header must be missing or empty, as Get is compared to "".
    std::map<std::string, std::string> headers;
  };
  // A direct request for index.html redirects to its folder with a relative Location that keeps
  // the query string. A folder without a slash redirects to "name/", and a folder lacking
  // index.html gets 404, not a listing. Dots in the path, whether encoded, joined by encoded
  // slashes or by backslashes, are refused with 400.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "<!doctype html>\n<title>test</title>\n", {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/index.html", 301, "", {{"Location", "./"}}},
      {"GET", "/docs/guide/index.html?x=1", 301, "", {{"Location", "./?x=1"}}},
      {"GET", "/docs/guide", 301, "", {{"Location", "guide/"}}},
      {"GET", "/docs/guide/", 200, "<p>guide</p>\n", {}},
      {"GET", "/docs/", 404, "404 page not found\n", {}},  // a folder without index.html
      {"GET", "/missing.js", 404, "404 page not found\n", {}},
      {"GET", "/assets/app.js", 200, "console.log(\"app\");\n",
       {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "public, max-age=31536000, immutable"}}},
      {"GET", "/assets/style.css", 200, nullptr, {{"Content-Type", "text/css; charset=utf-8"}}},
      {"GET", "/logo.svg", 200, nullptr, {{"Content-Type", "image/svg+xml"}, {"Cache-Control", ""}}},
      {"GET", "/digits.txt", 200, "0123456789", {{"Content-Type", "text/plain; charset=utf-8"}, {"Accept-Ranges", "bytes"}}},
      {"HEAD", "/digits.txt", 200, "", {{"Content-Length", "10"}}},
      // Nothing outside the tree, however the dots are spelled.
      {"GET", "/../../etc/passwd", 400, "invalid URL path\n", {}},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 400, "invalid URL path\n", {}},
      {"GET", "/assets%2f..%2f..%2fsecret", 400, "invalid URL path\n", {}},
      {"GET", "/assets/..%5c..%5cindex.html", 400, "invalid URL path\n", {}},
      {"GET", "/assets\\..\\index.html", 400, "invalid URL path\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto reply = Do(c.method, c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.body) {
      EXPECT_EQ(reply->body, c.body);
    }
    for (const auto& [k, v] : c.headers) EXPECT_EQ(reply->headers.Get(k), v) << k;
  }
}

// The ETag comes from a plain GET first because several cases quote it back.
TEST_F(FileServerTest, HonoursRangesAndConditions) {
  auto plain = Do("GET", "/digits.txt");
  ASSERT_TRUE(plain);
  std::string etag = plain->headers.Get("Etag");
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
      {"Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=8-100\r\n", 206, "89", "bytes 8-9/10"},
      {"Range: bytes=10-20\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"Range: bytes=5-2\r\n", 416, "invalid range\n", ""},
      {"Range: bytes=0-1,4-5\r\n", 200, "0123456789", ""},  // several ranges: the whole file
      {"Range: items=0-1\r\n", 416, "invalid range\n", ""},
      {"If-None-Match: " + etag + "\r\n", 304, "", ""},
      {"If-None-Match: \"other\", W/" + etag + "\r\n", 304, "", ""},  // weak comparison
      {"If-None-Match: \"other\"\r\n", 200, "0123456789", ""},
      {"If-None-Match: *\r\n", 304, "", ""},
      {"If-Match: \"other\"\r\n", 412, "", ""},
      {"If-Match: " + etag + "\r\nRange: bytes=0-0\r\n", 206, "0", "bytes 0-0/10"},
      {"If-Range: " + etag + "\r\nRange: bytes=0-0\r\n", 206, "0", "bytes 0-0/10"},
      {"If-Range: \"stale\"\r\nRange: bytes=0-0\r\n", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    auto reply = Do("GET", "/digits.txt", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // The body is always compared, so 304 and 412 replies must be empty.
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->headers.Get("Content-Range"), c.content_range);
  }
}

// Embedded files carry no time; content served with one honours the date
// conditions too.
TEST(ServeContentTest, UsesTheModificationTime) {
  // Last-Modified comes from t. If-Modified-Since equal to t gives 304, an earlier time 200, and
  // an unparsable value is ignored. If-Unmodified-Since earlier than t gives 412.
  const std::time_t t = 1700000000;
  struct Case {
    std::string header;
    std::string value;
    int status;
  };
  const std::vector<Case> cases = {
      {"If-Modified-Since", FormatHTTPDate(t), 304},
      {"If-Modified-Since", FormatHTTPDate(t - 1), 200},
      {"If-Modified-Since", "garbage", 200},
      {"If-Unmodified-Since", FormatHTTPDate(t - 1), 412},
      {"If-Unmodified-Since", FormatHTTPDate(t), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    // The request is built without a socket, and ServeContent takes its content type from the
    // name's extension, so data.json is served as application/json.
    auto req = Request::Parse("GET", "/data.json");
    req->headers().Set(c.header, c.value);
    ResponseWriter w;
    ServeContent(w, *req, "data.json", t, "{}");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sent_headers().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    if (c.status == 200) {
      EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/json");
    }
  }
}

}  // namespace
}  // namespace zavro::http
