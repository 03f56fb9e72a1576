/*
 * Tests the update check and the HTTP client under it against a small web server run by the test
 * itself. A test gives the server a fixed answer per path, calls Check or HttpGet with an address
 * built from Base(), and compares the result, the parsed fields and the exact error text.
 * ParseFeed is also called directly, where only the reading of the JSON matters. The server must
 * live as long as the calls that use it; one test ends it early on purpose to get a refused
 * connection.
 */
#include <gtest/gtest.h>

#include "tests/update/UpdateTestSupport.h"
#include "update/Http.h"
#include "update/Update.h"

namespace qv::update {
namespace {

using test::HttpAnswer;

// The extra member "other" is there to be ignored, and the relative "url" must come back as
// written, not joined to the feed's address.
const char* kFeed = R"({"version": "1.1", "url": "pkg.zip", "sha512": "abc", "page": "https://example.org/get",
                        "notes": "Faster.", "size": 1234, "other": [1]})";

TEST(Check, ReadsTheFeedBelowTheFeedAddress) {
  test::HttpTestServer server;
  server.Set("/feed/game.json", {200, kFeed});
  // With or without a slash at the end of the base, the request must reach /feed/game.json; a
  // doubled or missing slash would miss the path set above.
  for (const std::string& base : {server.Base() + "/feed", server.Base() + "/feed/"}) {
    Info info;
    std::string error;
    EXPECT_TRUE(Check(base, "game", "1.0", &info, 5000, &error)) << error;
    EXPECT_EQ(info.version, "1.1");
    EXPECT_EQ(info.url, "pkg.zip");
    EXPECT_EQ(info.sha512, "abc");
    EXPECT_EQ(info.page, "https://example.org/get");
    EXPECT_EQ(info.notes, "Faster.");
    EXPECT_EQ(info.size, 1234);
    // Not newer: false, but the feed was read.
    Info same;
    // "1.1" and "1.1.0" must compare as equal, so a missing last part counts as zero. The fields
    // are filled even though the result is false.
    EXPECT_FALSE(Check(base, "game", "1.1.0", &same, 5000, &error));
    EXPECT_EQ(same.version, "1.1");
  }
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The request line and the User-Agent header are separate entries of the same list.
  EXPECT_EQ(requests[0], "GET /feed/game.json HTTP/1.1");
  EXPECT_EQ(requests[1], "User-Agent: Quorvane-Updater/1.0");
}

TEST(Check, BadFeedsGiveTheirReasons) {
  test::HttpTestServer server;
  server.Set("/redirect/g.json", {302, "", true, "/target/g.json"});
  server.Set("/target/g.json", {200, R"({"version": "2", "url": "x.zip"})"});
  server.Set("/loop/g.json", {302, "", true, "/loop/g.json"});
  struct Case {
    std::string path;
    HttpAnswer answer;
    std::string error;  // empty: the check succeeds with an update
  } cases[] = {
      {"/a", {200, "not json"}, "the update feed isn't valid"},
      {"/b", {200, R"([{"version": "2", "url": "x"}])"}, "the update feed isn't valid"},
      {"/c", {200, R"({"version": "2"})"}, "the update feed isn't valid"},
      {"/d", {200, R"({"version": 2, "url": "x"})"}, "the update feed isn't valid"},
      {"/e", {200, R"({"version": "2", "url": ["x"]})"}, "the update feed isn't valid"},
      {"/f", {404, "gone"}, "the server answered 404 for " + server.Base() + "/f/g.json"},
      {"/g", {200, std::string(2 << 20, ' ')}, "cancelled"},  // a 2 MiB feed stops at 1 MiB
      {"/redirect", {}, ""},
      {"/loop", {}, "the server answered 302 for " + server.Base() + "/loop/g.json"},
  };
  for (const auto& c : cases) {
    // A row with status 200 and an empty body sets nothing, so the two redirect rows keep the
    // routes made at the top of the test.
    if (c.answer.status != 200 || !c.answer.body.empty()) server.Set(c.path + "/g.json", c.answer);
    std::string error;
    Info info;
    // An empty expected error also means that Check must return true, and the next line then
    // requires that the error text stayed empty.
    EXPECT_EQ(Check(server.Base() + c.path, "g", "1.0", &info, 5000, &error), c.error.empty()) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

TEST(Check, OptionalMembersOfTheWrongKindCountAsAbsent) {
  Info info;
  // Only "version" and "url" are required. A negative size is treated like one of the wrong kind
  // and gives 0.
  ASSERT_TRUE(ParseFeed(R"({"version": "2", "url": "x", "sha512": 5, "page": null, "notes": {}, "size": -7})", info));
  EXPECT_EQ(info.sha512, "");
  EXPECT_EQ(info.page, "");
  EXPECT_EQ(info.notes, "");
  EXPECT_EQ(info.size, 0);
  ASSERT_TRUE(ParseFeed(R"({"version": "2", "url": "x", "size": "12"})", info));
  EXPECT_EQ(info.size, 0);
  ASSERT_TRUE(ParseFeed(R"({"version": "2", "url": "x", "size": 18446744073709551615})", info));
  // The number is 2^64 - 1, which a plain cast to a signed type would turn into -1; it must stop
  // at the largest int64_t.
  EXPECT_EQ(info.size, INT64_MAX);
}

TEST(HttpGet, OnlyWebAddressesAndReachableHosts) {
  std::string error;
  auto sink = [](const char*, uint64_t, int64_t) { return true; };
  // The third address has no scheme and the last has a scheme but no host.
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x", "http://"}) {
    EXPECT_FALSE(HttpGet(url, 1000, sink, &error));
    EXPECT_EQ(error, "not a web address: " + url);
  }
  // A port nobody listens on: the server of this test is gone once it is destroyed.
  std::string base;
  { base = test::HttpTestServer().Base(); }
  EXPECT_FALSE(HttpGet(base + "/x", 2000, sink, &error));
  EXPECT_EQ(error, "couldn't reach " + base + "/x (error 7)");  // CURLE_COULDNT_CONNECT
}

TEST(HttpGet, RedirectsOnlyToWebAddresses) {
  test::HttpTestServer server;
  server.Set("/to-file", {301, "", true, "file:///etc/passwd"});
  std::string body, error;
  auto sink = [&](const char* data, uint64_t size, int64_t) {
    body.append(data, size);
    return true;
  };
  EXPECT_FALSE(HttpGet(server.Base() + "/to-file", 2000, sink, &error));
  // The first address is a valid web address and only its redirect leads to a file, so an empty
  // body shows that no byte of that file reached the sink.
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace qv::update
