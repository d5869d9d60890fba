/*
 * Checks how requests turn into answers from a table of files in memory: path decoding and
 * cleaning, content types, redirects, byte ranges and HEAD. Most tests build a request and call
 * the serving function directly with a small table made for the purpose, which keeps sizes and
 * offsets easy to work out by hand. The last ones turn to the built-in files, comparing them with
 * their source folder and fetching them through a real server, since what goes over the wire, such
 * as a missing body, shows only there.
 */
#include "dashboard/fileserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dashboard/static_files.h"
#include "logging/logging.h"
#include "support/net.h"

namespace kiv::dashboard {
namespace {

namespace http = httpserver::http;
using httpserver::Request;
using httpserver::Response;
using namespace std::string_view_literals;

// The names are not sorted, so the lookup must not count on order in the table it is given. "page"
// and "blob" have no extension, which leaves the type to their content: one is HTML after leading
// white space, the other has control bytes.
const StaticFile kFiles[] = {
    {"index.html", "<!DOCTYPE html><title>home</title>"},
    {"app.js", "console.log(1);\n"},
    {"style.css", "body{}\n"},
    {"types.d.ts", "declare class A {}\n"},
    {"page", "\n  <html><body>x</body></html>"},
    {"blob", "\x01\x02\x03 binary"},
    {"digits.txt", "0123456789"},
    {"empty.txt", ""},
    {"sub/index.html", "<p>sub</p>"},
};

Request Req(std::string_view target, http::verb method = http::verb::get) {
  // The 11 is the message type's way of writing HTTP/1.1.
  Request req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:8865");
  return req;
}

Response Serve(std::string_view target, http::verb method = http::verb::get) { return ServeFile(Req(target, method), kFiles); }

// A missing field reads as empty, so comparing with "" checks that the header is absent or has no
// value.
std::string Header(const Response& res, http::field f) { return std::string(res[f]); }

TEST(FileServer, ServesFilesByPath) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view type;
    std::string_view body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!DOCTYPE html><title>home</title>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"/app.js?v=3", 200, "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}\n"},
      // No type for ".ts" in the table: the content decides, and it is text.
      {"/types.d.ts", 200, "text/plain; charset=utf-8", "declare class A {}\n"},
      {"/page", 200, "text/html; charset=utf-8", "\n  <html><body>x</body></html>"},
      {"/blob", 200, "application/octet-stream", "\x01\x02\x03 binary"},
      {"/empty.txt", 200, "text/plain; charset=utf-8", ""},
      {"/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      // Percent escapes are decoded and the path is cleaned before the lookup.
      {"/%61pp.js", 200, "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"//app.js", 200, "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"/sub/../app.js", 200, "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"/../../app.js", 200, "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"/%2e%2e/app.js", 200, "text/javascript; charset=utf-8", "console.log(1);\n"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/update/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/app.js/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/sub", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/APP.JS", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/%zz", 400, "text/plain; charset=utf-8", "400 Bad Request: invalid URL escape\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = Serve(c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(Header(res, http::field::content_type), c.type);
    EXPECT_EQ(res.body(), c.body);
    // The length must fit the body on error answers too, and the caching header below is expected
    // on them as well.
    EXPECT_EQ(Header(res, http::field::content_length), std::to_string(c.body.size()));
    EXPECT_EQ(Header(res, http::field::cache_control), "no-store, no-cache, must-revalidate");
    // Searches for the field itself, which tells a missing header from an empty one. The answers
    // carry no modification time.
    EXPECT_EQ(res.find(http::field::last_modified), res.end());
  }
}

TEST(FileServer, OddEscapesInThePath) {
  using namespace std::string_view_literals;
  // The "+" and blank names would be mixed up by form decoding, which turns "+" into a blank. The
  // view literal keeps the NUL byte inside the name; a plain literal would end there.
  const StaticFile files[] = {
      {"a+b.txt", "plus"},
      {"a b.txt", "blank"},
      {"a/b.txt", "slash"},
      {"nul\0.txt"sv, "nul"},
  };
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  } cases[] = {
      // "+" is itself in a path, escaped or not; "%20" is the blank.
      {"/a+b.txt", 200, "plus"},
      {"/a%2Bb.txt", 200, "plus"},
      {"/a%20b.txt", 200, "blank"},
      // A decoded "/" separates names like a plain one, in either letter case.
      {"/a%2Fb.txt", 200, "slash"},
      {"/a%2fb.txt", 200, "slash"},
      {"/nul%00.txt", 200, "nul"},
      {"/x/%2E%2E/a%2Fb.txt", 200, "slash"},
      // Malformed or cut escapes are refused, wherever they stand.
      {"/%G1", 400, "400 Bad Request: invalid URL escape\n"},
      {"/%1G", 400, "400 Bad Request: invalid URL escape\n"},
      {"/%", 400, "400 Bad Request: invalid URL escape\n"},
      {"/%4", 400, "400 Bad Request: invalid URL escape\n"},
      {"/a+b.txt%", 400, "400 Bad Request: invalid URL escape\n"},
      {"/%%41", 400, "400 Bad Request: invalid URL escape\n"},
      {"/%41%", 400, "400 Bad Request: invalid URL escape\n"},
      // An escaped "%" is a plain character of the name.
      {"/%2541", 404, "404 page not found\n"},
  };
  // Decoding happens once: "/%2541" becomes the name "%41", which is not in the table, and is not
  // decoded again to "A". A bad escape is refused with 400 even where the rest of the path names a
  // real file, as in "/a+b.txt%".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = ServeFile(Req(c.target), files);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST(FileServer, IndexHtmlRedirectsToItsFolder) {
  // The location is the path without the file name, with the query kept as it came. The name is
  // compared after decoding, so "/%69ndex.html" is redirected too. Slashes and backslashes at the
  // start shrink to a single slash.
  struct Case {
    std::string_view target;
    std::string_view location;
  } cases[] = {
      {"/index.html", "/"},
      {"/index.html?a=1&b=2", "/?a=1&b=2"},
      {"/sub/index.html", "/sub/"},
      {"/%69ndex.html", "/"},
      // The answer stays on this host: a Location of "//x/" or "/\x/" names another one.
      {"//evil.example/index.html", "/evil.example/"},
      {"/\\evil.example/index.html", "/evil.example/"},
      {"/\\/\\evil.example/index.html?a=1", "/evil.example/?a=1"},
      {"http://evil.example/index.html", "/http://evil.example/"},
      {"index.html", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = Serve(c.target);
    // Redirected even though the file is in the table; its content is reached through the folder's
    // path, as "/" and "/sub/" show above.
    EXPECT_EQ(res.result(), http::status::moved_permanently);
    EXPECT_EQ(Header(res, http::field::location), c.location);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(Header(res, http::field::cache_control), "no-store, no-cache, must-revalidate");
  }
}

// The handler does not refuse other methods with 405; they get the file just as GET does.
TEST(FileServer, AnyMethodIsServedAlike) {
  for (http::verb method : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options}) {
    SCOPED_TRACE(std::string(http::to_string(method)));
    Response res = Serve("/app.js", method);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), "console.log(1);\n");
  }
}

TEST(FileServer, HeadHasTheHeadersOfGetWithoutBody) {
  for (std::string_view target : {"/", "/app.js", "/missing"}) {
    SCOPED_TRACE(target);
    Response get = Serve(target);
    Response head = Serve(target, http::verb::head);
    EXPECT_EQ(head.result(), get.result());
    EXPECT_EQ(head.body(), "");
    // The length describes the body that GET would send, not the empty one here, and that holds
    // for the 404 page as well.
    EXPECT_EQ(Header(head, http::field::content_length), std::to_string(get.body().size()));
    EXPECT_EQ(Header(head, http::field::content_type), Header(get, http::field::content_type));
    EXPECT_EQ(Header(head, http::field::cache_control), "no-store, no-cache, must-revalidate");
  }
}

Response ServeRange(std::string_view target, std::string_view range, http::verb method = http::verb::get) {
  Request req = Req(target, method);
  req.set(http::field::range, range);
  return ServeFile(req, kFiles);
}

TEST(FileServer, SingleByteRanges) {
  // The file has 10 bytes, offsets 0 to 9. "bytes=-3" means the last three, so it starts at 10 - 3
  // = 7; "bytes=8-100" is cut to end at 9. "bytes=10-" starts just past the end and "bytes=-0"
  // asks for nothing, so both are well formed but unsatisfiable. "bytes=5-2" runs backwards and
  // counts as malformed, which gives the shorter message.
  struct Case {
    std::string_view range;
    int status;
    std::string_view body;
    std::string_view content_range;  // empty: no header
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes = 2-2", 206, "2", "bytes 2-2/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", "bytes */10"},
      {"bytes=abc", 416, "invalid range\n", "bytes */10"},
      {"bytes=1-x", 416, "invalid range\n", "bytes */10"},
      {"bytes=", 416, "invalid range\n", "bytes */10"},
      {"0-3", 416, "invalid range\n", "bytes */10"},
      // A unit that is not understood is ignored.
      {"items=0-3", 200, "0123456789", ""},
      // Ranges adding up to more than the file: the file once.
      {"bytes=0-9,0-9", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Response res = ServeRange("/digits.txt", c.range);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(Header(res, http::field::content_range), c.content_range);
    EXPECT_EQ(Header(res, http::field::content_length), std::to_string(c.body.size()));
    EXPECT_EQ(Header(res, http::field::cache_control), "no-store, no-cache, must-revalidate");
    // A 416 answer carries an error text instead of the file, so these two headers are not pinned
    // for it.
    if (c.status != 416) {
      EXPECT_EQ(Header(res, http::field::content_type), "text/plain; charset=utf-8");
      EXPECT_EQ(Header(res, http::field::accept_ranges), "bytes");
    }
  }
}

TEST(FileServer, EmptyFileHasNoSatisfiableRange) {
  Response res = ServeRange("/empty.txt", "bytes=0-");
  // With a size of 0 even offset 0 lies past the end, so an open range fails where a plain GET
  // gives 200 with an empty body.
  EXPECT_EQ(res.result(), http::status::range_not_satisfiable);
  EXPECT_EQ(Header(res, http::field::content_range), "bytes */0");
}

TEST(FileServer, SeveralRangesMakeAMultipartAnswer) {
  // The two ranges add up to 4 of 10 bytes, so they are not replaced by the whole file. The blank
  // after the comma is allowed.
  Response res = ServeRange("/digits.txt", "bytes=0-1, 5-6");
  ASSERT_EQ(res.result(), http::status::partial_content);
  std::string type = Header(res, http::field::content_type);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is the server's choice, so the test takes it from the header and builds the
  // expected body around it.
  std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // The first delimiter has no line break before it, the later ones do, and the closing one ends
  // in two more dashes. A part names its own range and the file's type, since the outer type is
  // multipart.
  EXPECT_EQ(res.body(), "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                            "\r\n--" + b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                            "\r\n--" + b + "--\r\n");
  EXPECT_EQ(Header(res, http::field::content_length), std::to_string(res.body().size()));
}

TEST(FileServer, IfRangeWithoutValidatorsGivesTheWholeFile) {
  Request req = Req("/digits.txt");
  req.set(http::field::range, "bytes=0-3");
  // The range applies only if this tag matches the file's current one. The file has no tag to
  // match, so the range is dropped and the answer is 200, not an error.
  req.set(http::field::if_range, "\"some-etag\"");
  Response res = ServeFile(req, kFiles);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "0123456789");
}

TEST(FileServer, HeadWithRange) {
  Response res = ServeRange("/digits.txt", "bytes=2-5", http::verb::head);
  EXPECT_EQ(res.result(), http::status::partial_content);
  EXPECT_EQ(res.body(), "");
  // Offsets 2 to 5 are both included, so the length is 5 - 2 + 1 = 4: the size of the part, not of
  // the file.
  EXPECT_EQ(Header(res, http::field::content_length), "4");
  EXPECT_EQ(Header(res, http::field::content_range), "bytes 2-5/10");
}

// The built-in set holds exactly the files of src/dashboard/static, byte for byte.
TEST(StaticFiles, MatchTheSourceFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = KIV_STATIC_DIR;
  std::vector<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).generic_string();
    // Leaves out hidden files and whatever lies in hidden folders: the first test catches a dot at
    // the start, the second one after a slash further down.
    if (rel.starts_with('.') || rel.find("/.") != std::string::npos) continue;
    on_disk.push_back(rel);
  }
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(on_disk.begin(), on_disk.end());

  std::vector<std::string> embedded;
  for (const StaticFile& f : StaticFiles()) embedded.emplace_back(f.name);
  EXPECT_EQ(embedded, on_disk);  // also checks the ascending order

  for (const std::string& name : on_disk) {
    SCOPED_TRACE(name);
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const StaticFile* f = FindStaticFile(name);
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data, content.str());
  }
  // The comparison above would also pass if a file were gone from the folder and the built-in set
  // alike, so the names that must exist are checked by themselves.
  for (std::string_view needed : {"index.html"sv, "nats-agent-sdk.js"sv, "nats-agent-sdk.d.ts"sv}) {
    EXPECT_NE(FindStaticFile(needed), nullptr) << needed;
  }
  EXPECT_EQ(FindStaticFile("missing"), nullptr);
}

TEST(StaticFiles, SdkIsServedAsJavaScript) {
  // Without a table argument the built-in files are served, as the comparison with FindStaticFile
  // shows.
  Response res = ServeFile(Req("/nats-agent-sdk.js"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(Header(res, http::field::content_type), "text/javascript; charset=utf-8");
  EXPECT_EQ(res.body(), FindStaticFile("nats-agent-sdk.js")->data);
}

// Through a real server: HEAD keeps its Content-Length on the wire and sends no body.
TEST(FileHandler, AnswersOverHttp) {
  httpserver::IoPool pool(1);
  // Port 0 lets the system pick a free one, so test runs do not collide; the requests below ask
  // the server which it got.
  auto acceptor = httpserver::Listen(pool.Context(), 0);
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().Text();
  httpserver::Router router;
  // Must be set before the router is moved into the server. With no other route registered, both
  // requests end up here.
  router.Fallback(FileHandler());
  httpserver::Server server(pool.Context(), std::move(*acceptor), std::move(router), logging::Discard());
  server.Start();

  const std::string sdk(FindStaticFile("nats-agent-sdk.js")->data);
  std::string head = testing::HttpRequest(server.Port(), "HEAD", "/nats-agent-sdk.js");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(sdk.size()) + "\r\n"), std::string::npos) << head;
  // The blank line ends the headers, so a reply that stops there has no body despite its
  // Content-Length.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a body followed the headers";

  std::string get = testing::HttpRequest(server.Port(), "GET", "/");
  EXPECT_NE(get.find("Cache-Control: no-store, no-cache, must-revalidate\r\n"), std::string::npos) << get;
  EXPECT_TRUE(get.ends_with(std::string(FindStaticFile("index.html")->data)));

  // The server goes down while the pool that runs its context is still working; the pool is
  // stopped after it. The pool is also declared first, so it outlives the server.
  server.Shutdown(std::chrono::seconds(1));
  pool.Stop();
}

}  // namespace
}  // namespace kiv::dashboard
