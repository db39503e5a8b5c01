/*
 * Runs the WebDAV gateway end to end over real local TCP connections and checks its answers. Most
 * tests share a temporary folder through a FolderAnswerer: RawClient sends raw HTTP, the gateway
 * turns it into DriveOp values on a channel, and the answerer replies with DriveResult values that
 * become the HTTP answer. Tests look at the status and bytes that come back, at the ops the
 * answerer recorded, and at the folder itself. start() has to run before port_ or answerer_ is
 * used. The peer uid lookup is tested apart from the fixture, on a plain socket pair.
 */
#include <pwd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <random>

#include "orvel-service/drive_mount.hpp"
#include "webdav/fixture.hpp"

namespace orvel::test {
namespace {

using core::webdav::GatewayConfig;
using core::webdav::GatewayListener;
using core::webdav::GatewayTask;
using Op = DriveOp;

// The first path segment of every target built by under(). Several tests spell it out in expected
// hrefs, so a change here must be made there too.
constexpr const char* kToken = "Orvel-0123456789abcdef";

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("webdav-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run with the same process id and test may have left files, which would change
    // statuses such as 201 or 404.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The gateway stops accepting first, then the answerer goes, and only then the folder it works
  // on. This also runs after a test that skipped before start(), when answerer_ is still null, and
  // twice in the curl test.
  void TearDown() override {
    task_.abort();
    answerer_.reset();
    fs::remove_all(dir_);
  }

  // Passes the same writable flag to the answerer and to the gateway, so both ends agree on what
  // the share permits. It returns void because ASSERT_TRUE needs that.
  void start(bool writable, GatewayConfig config = {}) {
    config.peer_uids = core::webdav::default_peer_uids();
    // The test's own client connects under the effective uid of this process, which the default
    // list need not contain.
    config.peer_uids.push_back(::geteuid());
    auto [tx, rx] = core::async::channel<core::webdav::DriveCall>(16);
    answerer_ = std::make_unique<FolderAnswerer>(dir_, std::move(rx), writable);
    auto listener = GatewayListener::bind(runtime_.executor());
    ASSERT_TRUE(listener);
    // The port must be read here, before the listener is moved into the serving task.
    port_ = listener->port();
    task_ = core::webdav::serve_webdav(std::move(*listener), kToken, std::move(tx), writable, std::move(config));
  }

  // The temporary stream is closed at the end of the statement, so the content is written out
  // before the next request can ask for it.
  void write_file(const std::string& name, std::string_view content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // A missing file reads as an empty string, so checks for absence use fs::exists instead.
  std::string read_file(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<RawClient::Response> ask(RawClient& c, const std::string& request) {
    if (!c.send(request)) return std::nullopt;
    return c.response();
  }
  // Opens a connection of its own for one request and drops it on return. A missing answer becomes
  // a text that matches no status line, which keeps the failure message readable.
  std::string status_of(const std::string& request) {
    RawClient c(port_);
    auto r = ask(c, request);
    return r ? r->status : "no answer";
  }

  // Declared first and so destroyed last: the listener is bound to its executor, and task_ is
  // destroyed before it.
  Runtime runtime_;
  fs::path dir_;
  std::unique_ptr<FolderAnswerer> answerer_;
  GatewayTask task_;
  std::uint16_t port_ = 0;
};

// Method and target go in unchanged, so tests can pass lower-case methods or broken escapes. Each
// extra header must end in CR LF itself. Content-Length is added only for a non-empty body: "abc"
// gives 3, while an empty PUT has to bring its own "Content-Length: 0".
std::string req(const std::string& method, const std::string& target, const std::string& headers = "",
                const std::string& body = "") {
  std::string h = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers;
  if (!body.empty()) h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return h + "\r\n" + body;
}

// A path inside the shared folder "s".
std::string under(const std::string& path) { return std::string("/") + kToken + "/s" + path; }

TEST_F(Gateway, HeaderCountAndHeadSizeLimits) {
  start(true);
  std::string headers;
  for (int i = 0; i < 63; ++i) headers += "X-" + std::to_string(i) + ": v\r\n";  // Host is the 64th
  EXPECT_EQ(status_of(req("OPTIONS", "/", headers)), "200 OK");
  {
    RawClient c(port_);
    // Host, the 63 numbered headers and X-last make 65, one more than is accepted.
    c.send(req("OPTIONS", "/", headers + "X-last: v\r\n"));
    EXPECT_TRUE(c.closed_without_answer());
  }
  {
    RawClient c(port_);
    // The head never reaches its blank line, so the gateway has to give up on size alone instead
    // of waiting for the end.
    c.send("GET " + under("/") + " HTTP/1.1\r\nX: " + std::string(65'536, 'a'));
    EXPECT_TRUE(c.closed_without_answer());
  }
}

// Lines of a head may end in a bare LF as well as in CR LF, under the same limits.
TEST_F(Gateway, HeadLinesEndingInABareLineFeed) {
  start(true);
  write_file("a.txt", "abc");
  std::string headers;
  for (int i = 0; i < 63; ++i) headers += "X-" + std::to_string(i) + ": v\n";
  struct Case {
    std::string request;
    std::string status;  // empty: closed without an answer
  };
  // CR LF and bare LF may be mixed within one head, and Host may be absent. The X-last case has 1
  // + 63 + 1 = 65 headers and is refused. A CR that is not directly followed by LF is refused too,
  // both inside a value and doubled at the end of a line.
  const Case cases[] = {
      {"OPTIONS / HTTP/1.1\nHost: x\n\n", "200 OK"},
      {"OPTIONS / HTTP/1.1\r\nHost: x\n\r\n", "200 OK"},
      {"OPTIONS / HTTP/1.1\n\n", "200 OK"},
      {"GET " + under("/a.txt") + " HTTP/1.1\nHost: x\n\n", "200 OK"},
      {"OPTIONS / HTTP/1.1\nHost: x\n" + headers + "X-last: v\n\n", ""},
      {"OPTIONS / HTTP/1.1\n" + headers + "\n", "200 OK"},
      {"OPTIONS / HTTP/1.1\nX: a\rb\n\n", ""},
      {"OPTIONS / HTTP/1.1\r\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.request);
    if (c.status.empty()) {
      EXPECT_TRUE(client.closed_without_answer()) << c.request.substr(0, 60);
      continue;
    }
    auto r = client.response();
    ASSERT_TRUE(r) << c.request.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
  }
  {
    RawClient c(port_);
    // The body starts right after the two LFs. Content-Length 3 takes "xyz", and the next byte
    // must begin the OPTIONS request; an error of one byte in finding the head's end would spoil
    // both.
    c.send("PUT " + under("/b.txt") + " HTTP/1.1\nContent-Length: 3\n\nxyz" + "OPTIONS / HTTP/1.1\n\n");
    auto put = c.response(), options = c.response();
    ASSERT_TRUE(put && options);
    EXPECT_EQ(put->status.substr(0, 3), "201");
    EXPECT_EQ(options->status, "200 OK");
    EXPECT_EQ(read_file("b.txt"), "xyz");
  }
  {
    RawClient c(port_);
    c.send("GET " + under("/") + " HTTP/1.1\nX: " + std::string(65'536, 'a'));
    EXPECT_TRUE(c.closed_without_answer());
  }
}

TEST_F(Gateway, PipelinedAndPersistentConnections) {
  start(true);
  {
    RawClient c(port_);
    // Both requests go out in one send, so the second is already waiting while the first is
    // answered. The lower-case method shows that method names are matched without regard to case.
    c.send(req("OPTIONS", "/a") + req("propfind", "/"));
    // The two declarators are evaluated from left to right, so first takes the earlier answer.
    auto first = c.response(), second = c.response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, "200 OK");
    EXPECT_EQ(second->status, "207 Multi-Status");
  }
  struct Case {
    std::string request;
    bool stays_open;
  };
  // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is asked for.
  const Case cases[] = {
      {"OPTIONS / HTTP/1.0\r\n\r\n", false},
      {"OPTIONS / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"OPTIONS / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"OPTIONS / HTTP/1.1\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send(c.request);
    auto r = client.response();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(client.peer_closed(std::chrono::milliseconds(300)), !c.stays_open) << c.request;
  }
}

TEST_F(Gateway, UndecodableTargetsAreNotAnswered) {
  start(true);
  // In order: an encoded slash, an encoded backslash, an encoded NUL, a parent step, a non-hex
  // escape, a cut-off escape, and bytes that are not UTF-8, as C3 must be followed by a byte from
  // 80 to BF and 28 is not one.
  for (const char* bad : {"/a%2Fb", "/a%5Cb", "/a%00", "/..", "/%G1", "/x%4", "/%C3%28"}) {
    RawClient c(port_);
    c.send(req("GET", under(bad)));
    EXPECT_TRUE(c.closed_without_answer()) << bad;
  }
  EXPECT_TRUE(answerer_->ops().empty());
}

TEST_F(Gateway, ContentLengthForms) {
  start(true);
  struct Case {
    const char* length;
    const char* second;  // the body is "hello", then OPTIONS follows
  };
  // Without a length the body joins the next request's method: HELLOOPTIONS outside the token.
  for (const Case& c : {Case{"5", "200 OK"}, Case{"+5", "200 OK"}, Case{"-5", "404 Not Found"},
                        Case{"5x", "404 Not Found"}}) {
    RawClient client(port_);
    // A leading plus is accepted, so "+5" skips "hello" just as "5" does. "-5" and "5x" count as
    // no length at all, yet the first request still gets its answer.
    client.send(std::string("OPTIONS / HTTP/1.1\r\nContent-Length: ") + c.length + "\r\n\r\nhello" +
                req("OPTIONS", "/"));
    ASSERT_TRUE(client.response()) << c.length;
    auto second = client.response();
    ASSERT_TRUE(second) << c.length;
    EXPECT_EQ(second->status, c.second) << c.length;
  }
}

TEST_F(Gateway, SmallBodiesAboveTheLimitCloseTheConnection) {
  start(true);
  write_file("f", "x");
  RawClient c(port_);
  // The 2 MiB body of a DELETE is over the limit for bodies outside PUT. The connection must close
  // before the deletion is carried out, hence the checks that the file is still there and that no
  // op was recorded.
  c.send(req("DELETE", under("/f"), "", std::string(2 * 1024 * 1024, 'b')));
  EXPECT_TRUE(c.closed_without_answer());
  EXPECT_TRUE(fs::exists(dir_ / "f"));
  EXPECT_TRUE(answerer_->ops().empty());
}

TEST_F(Gateway, ChunkedPutBodies) {
  start(true);
  std::string body26(26, 'z');
  // Chunk sizes are hexadecimal, so 1a announces the 26 bytes of body26. The extension after the
  // semicolon and the two trailer lines must be skipped and not end up in the file.
  EXPECT_EQ(status_of("PUT " + under("/c") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" +
                      body26 + "\r\n0\r\nX-Trailer: a\r\nY: b\r\n\r\n"),
            "201 Created");
  EXPECT_EQ(read_file("c"), body26);

  answerer_->clear();
  RawClient c(port_);
  // Hex 1000001 is 16,777,217, one byte more than 16 MiB. The size line alone ends the connection,
  // with no chunk data sent.
  c.send("PUT " + under("/big") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n");
  EXPECT_TRUE(c.closed_without_answer());
  auto ops = answerer_->ops();
  ASSERT_EQ(ops.size(), 2u);
  // The handle is copied from the recorded op because the answerer chooses it; what is really
  // checked is that the write ends with commit false. That leaves no file behind.
  EXPECT_EQ(ops[1], (Op{Op::EndWrite{std::get<Op::EndWrite>(ops[1].value).handle, false}}));
  EXPECT_FALSE(fs::exists(dir_ / "big"));
}

TEST_F(Gateway, OptionsAndTargetsOutsideTheToken) {
  start(false);
  RawClient c(port_);
  auto r = ask(c, req("OPTIONS", "*"));
  ASSERT_TRUE(r);
  // Compares the whole head, so header order counts as well. Allow names the writing methods even
  // though this share is read-only.
  EXPECT_EQ(r->head,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDAV: 1, 2\r\nMS-Author-Via: DAV\r\nAllow: OPTIONS, PROPFIND, "
            "GET, HEAD, PUT, DELETE, MKCOL, MOVE, COPY, LOCK, UNLOCK, PROPPATCH\r\n\r\n");
  auto root = ask(c, req("PROPFIND", "/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, "207 Multi-Status");
  EXPECT_EQ(root->headers["Content-Type"], "application/xml; charset=utf-8");
  EXPECT_NE(root->body.find("<D:href>/</D:href>"), std::string::npos);
  EXPECT_EQ(ask(c, req("PROPFIND", "/Orvel-other/"))->status, "404 Not Found");
  EXPECT_EQ(ask(c, req("GET", "/"))->status, "404 Not Found");
  // The root listing and the 404 answers come from the gateway itself, without a question to the
  // drive.
  EXPECT_TRUE(answerer_->ops().empty());
}

TEST_F(Gateway, Propfind) {
  start(false);
  fs::create_directory(dir_ / "d");
  write_file("d/a b", "12345");
  fs::create_directory(dir_ / "d/sub");
  write_file("d/sub/deep", "x");
  RawClient c(port_);

  // Depth 0 needs one Stat and no List. The href of a folder gains a trailing slash even when the
  // request had none.
  auto zero = ask(c, req("PROPFIND", under("/d"), "Depth: 0\r\n"));
  EXPECT_EQ(zero->status, "207 Multi-Status");
  EXPECT_EQ(answerer_->ops(), (std::vector<Op>{Op::Stat{"/s/d"}}));
  EXPECT_NE(zero->body.find("<D:href>/Orvel-0123456789abcdef/s/d/</D:href>"), std::string::npos);

  answerer_->clear();
  // Infinite depth is answered like depth 1: a single List of the folder, so "sub" appears but the
  // file inside it does not. The trailing slash of the target is dropped before the drive is
  // asked.
  auto deep = ask(c, req("PROPFIND", under("/d/"), "Depth: infinity\r\n"));
  EXPECT_EQ(answerer_->ops(), (std::vector<Op>{Op::Stat{"/s/d"}, Op::List{"/s/d"}}));
  EXPECT_NE(deep->body.find("<D:href>/Orvel-0123456789abcdef/s/d/a%20b</D:href>"), std::string::npos);
  EXPECT_NE(deep->body.find("<D:href>/Orvel-0123456789abcdef/s/d/sub/</D:href>"), std::string::npos);
  EXPECT_EQ(deep->body.find("deep"), std::string::npos);

  // Only List fails; returning nullopt leaves Stat to the real folder. The 403 therefore shows
  // that an error after a successful Stat still decides the status, and that a request without a
  // Depth header lists too.
  answerer_->set_override([](const DriveOp& op) -> std::optional<DriveResult> {
    if (std::holds_alternative<Op::List>(op.value)) return DriveResult{DriveResult::Error{DriveErrorKind::Forbidden, ""}};
    return std::nullopt;
  });
  EXPECT_EQ(ask(c, req("PROPFIND", under("/d")))->status, "403 Forbidden");
  EXPECT_EQ(ask(c, req("PROPFIND", under("/missing")))->status, "404 Not Found");
}

// A controller that answers a listing with more entries than an honest one ever lists gets
// its answer refused; up to the limit the document arrives whole, its length as announced.
TEST_F(Gateway, ListingsAboveTheLimitAreRefused) {
  start(false);
  fs::create_directory(dir_ / "d");
  struct Case {
    std::size_t entries;
    std::string status;
  };
  const std::vector<Case> cases{{core::webdav::kMaxListingEntries, "207 Multi-Status"},
                                {core::webdav::kMaxListingEntries + 1, "500 Internal Server Error"},
                                {300'000, "500 Internal Server Error"}};
  RawClient c(port_);
  for (const auto& k : cases) {
    // The count is captured by value because the override stays installed after this call and runs
    // when the answerer handles a List. The next round replaces it.
    answerer_->set_override([n = k.entries](const DriveOp& op) -> std::optional<DriveResult> {
      if (!std::holds_alternative<Op::List>(op.value)) return std::nullopt;
      DriveResult::Entries listing;
      listing.entries.reserve(n);
      for (std::size_t i = 0; i < n; ++i) listing.entries.push_back(FsEntry{std::to_string(i), false, 1, 0});
      return DriveResult{std::move(listing)};
    });
    auto r = ask(c, req("PROPFIND", under("/d"), "Depth: 1\r\n"));
    ASSERT_TRUE(r) << k.entries;
    EXPECT_EQ(r->status, k.status) << k.entries;
    if (k.status != "207 Multi-Status") continue;
    EXPECT_EQ(r->headers["Content-Type"], "application/xml; charset=utf-8");
    EXPECT_EQ(r->body.size(), std::stoull(r->headers["Content-Length"]));
    EXPECT_TRUE(r->body.ends_with("</D:response></D:multistatus>"));
    std::size_t responses = 0;
    // Counts the opening tags: one for each entry and one for the folder itself, hence entries +
    // 1.
    for (auto at = r->body.find("<D:response>"); at != std::string::npos; at = r->body.find("<D:response>", at + 1))
      ++responses;
    EXPECT_EQ(responses, k.entries + 1);
    // Entries are named 0 to n - 1, so this name is there only while the limit is at least 20,000.
    EXPECT_NE(r->body.find("<D:href>/Orvel-0123456789abcdef/s/d/19999</D:href>"), std::string::npos);
  }
  // The connection carries the next request after each answer.
  EXPECT_EQ(ask(c, req("OPTIONS", "/"))->status, "200 OK");
}

TEST_F(Gateway, GetHeadAndRanges) {
  start(false);
  write_file("ten", "0123456789");
  write_file("empty", "");
  fs::create_directory(dir_ / "d");
  RawClient c(port_);
  EXPECT_EQ(ask(c, req("GET", under("/d")))->status, "405 Method Not Allowed");

  c.send(req("HEAD", under("/ten")));
  // An answer to HEAD announces Content-Length 10 but carries no body, so it is read with other
  // arguments than ask() uses.
  auto head = c.response(std::chrono::milliseconds(5000), true);
  EXPECT_EQ(head->status, "200 OK");
  EXPECT_EQ(head->headers["Content-Length"], "10");
  EXPECT_EQ(head->headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(head->headers["Content-Type"], "application/octet-stream");
  EXPECT_TRUE(head->headers.contains("ETag") && head->headers.contains("Last-Modified"));
  // The five headers checked above are the full set; an added header has to be reflected here.
  EXPECT_EQ(head->headers.size(), 5u);

  answerer_->clear();
  auto empty = ask(c, req("GET", under("/empty")));
  EXPECT_EQ(empty->status, "200 OK");
  EXPECT_EQ(answerer_->ops().size(), 1u);  // Stat only

  // Both ends of a range are inclusive, so 0-0 is one byte. The suffix form -3 takes the last
  // three of ten bytes, offsets 7 to 9.
  auto one = ask(c, req("GET", under("/ten"), "Range: bytes=0-0\r\n"));
  EXPECT_EQ(one->status, "206 Partial Content");
  EXPECT_EQ(one->body, "0");
  EXPECT_EQ(one->headers["Content-Range"], "bytes 0-0/10");
  auto tail = ask(c, req("GET", under("/ten"), "Range: bytes=-3\r\n"));
  EXPECT_EQ(tail->body, "789");
  // More than one range is refused, and so is a start at 10, because the last byte has offset 9.
  // Content-Range then gives just the size.
  for (const char* range : {"bytes=0-1,4-5", "bytes=10-"}) {
    auto r = ask(c, req("GET", under("/ten"), std::string("Range: ") + range + "\r\n"));
    EXPECT_EQ(r->status, "416 Range Not Satisfiable");
    EXPECT_EQ(r->headers["Content-Range"], "bytes */10");
  }
  EXPECT_EQ(ask(c, req("GET", under("/ten")))->body, "0123456789");  // still the same connection
}

TEST_F(Gateway, LargeGetReadsInPiecesWithAtMostFourOutstanding) {
  start(false);
  std::string content(1'000'000, '\0');
  // The fixed seed gives the same bytes in each run, and varied content would reveal pieces sent
  // in the wrong order.
  std::mt19937 rng(7);
  for (auto& ch : content) ch = static_cast<char>(rng());
  write_file("big", content);
  answerer_->set_batching(std::chrono::milliseconds(150));
  RawClient c(port_);
  auto r = ask(c, req("GET", under("/big")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), content.size());
  // A plain boolean check, so that a mismatch does not print a million bytes.
  EXPECT_TRUE(r->body == content);
  auto ops = answerer_->ops();
  ASSERT_EQ(ops.size(), 5u);
  // Pieces are 262,144 bytes: three of them cover 786,432, and the last read asks for the other
  // 213,568. The first recorded op is the Stat, so reads start at index 1.
  const std::uint64_t offsets[] = {0, 262'144, 524'288, 786'432};
  for (int i = 0; i < 4; ++i) {
    auto& read = std::get<Op::Read>(ops[i + 1].value);
    EXPECT_EQ(read.offset, offsets[i]);
    EXPECT_EQ(read.len, i == 3 ? 213'568u : 262'144u);
  }
  // All four reads arrived in one batch, so the gateway does not wait for one reply before it
  // sends the next read.
  EXPECT_EQ(answerer_->largest_batch(), 4u);
}

TEST_F(Gateway, ShortReadEndsTheBody) {
  start(false);
  write_file("big", std::string(600'000, 'q'));
  answerer_->set_override([](const DriveOp& op) -> std::optional<DriveResult> {
    auto* r = std::get_if<Op::Read>(&op.value);
    // The second piece should hold 262,144 bytes but gets 10. The length was announced before this
    // is known, so the gateway can only close early, and the client sees fewer bytes than
    // Content-Length.
    if (r && r->offset == 262'144) return DriveResult{DriveResult::Data{common::Bytes(10, 'q')}};
    return std::nullopt;
  });
  RawClient c(port_);
  c.send(req("GET", under("/big")));
  // A predicate that never holds keeps reading until read_until gives up, which collects
  // everything sent before the close.
  c.read_until([](const std::string&) { return false; });
  EXPECT_TRUE(c.peer_closed(std::chrono::milliseconds(0)));
  auto body_at = c.pending().find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  // Leaves out the head and its four closing bytes. Only the first full piece arrived; the ten
  // bytes of the short one were not passed on.
  EXPECT_EQ(c.pending().size() - body_at - 4, 262'144u);
}

TEST_F(Gateway, PutOnReadOnlyShares) {
  start(false);
  {
    RawClient c(port_);
    auto r = ask(c, req("PUT", under("/f"), "", "0123456789"));
    EXPECT_EQ(r->status, "403 Forbidden");
    EXPECT_EQ(ask(c, req("OPTIONS", "/"))->status, "200 OK");  // drained, still usable
  }
  {
    RawClient c(port_);
    // Unlike the body with a known length above, a chunked body is not drained, so the connection
    // closes after the 403.
    c.send("PUT " + under("/f") + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(c.response()->status, "403 Forbidden");
    EXPECT_TRUE(c.peer_closed());
  }
  {
    // The answer comes before any body byte is sent, not after the client's own wait.
    RawClient c(port_);
    c.send("PUT " + under("/f") + " HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.response(std::chrono::milliseconds(2000));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "403 Forbidden");
    EXPECT_TRUE(c.peer_closed());
  }
  // The gateway refuses from its own writable flag; the drive is not asked in any of the three
  // forms.
  EXPECT_TRUE(answerer_->ops().empty());
}

TEST_F(Gateway, PutOnWritableShares) {
  start(true);
  // The length is given by hand because req() adds none for an empty body, and a PUT without a
  // length gets 411.
  EXPECT_EQ(status_of(req("PUT", under("/empty"), "Content-Length: 0\r\n")), "201 Created");
  EXPECT_TRUE(fs::exists(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
  {
    RawClient c(port_);
    EXPECT_EQ(ask(c, req("PUT", under("/x")))->status, "411 Length Required");
    EXPECT_TRUE(c.peer_closed());
  }
  {
    // 100 Continue only after BeginWrite gave a handle.
    answerer_->clear();
    RawClient c(port_);
    c.send("PUT " + under("/big") + " HTTP/1.1\r\nContent-Length: 600000\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, "100 Continue");
    EXPECT_TRUE(std::holds_alternative<Op::BeginWrite>(answerer_->ops().at(0).value));
    c.send(std::string(600'000, 'p'));
    EXPECT_EQ(c.response()->status, "201 Created");
    EXPECT_EQ(read_file("big"), std::string(600'000, 'p'));
    auto ops = answerer_->ops();
    ASSERT_EQ(ops.size(), 5u);  // BeginWrite, three Writes, EndWrite
    EXPECT_EQ(std::get<Op::Write>(ops[1].value).data.size(), 262'144u);
    // The last piece is 600,000 - 524,288 = 75,712 bytes.
    EXPECT_EQ(std::get<Op::Write>(ops[3].value).data.size(), 600'000u - 2 * 262'144u);
    EXPECT_TRUE(std::get<Op::EndWrite>(ops[4].value).commit);
  }
  {
    // With BeginWrite refused, the first answer must be the 403 and not 100 Continue, so the
    // client never starts on its body.
    answerer_->set_override([](const DriveOp& op) -> std::optional<DriveResult> {
      if (std::holds_alternative<Op::BeginWrite>(op.value)) return DriveResult{DriveResult::Error{DriveErrorKind::Forbidden, ""}};
      return std::nullopt;
    });
    RawClient c(port_);
    c.send("PUT " + under("/no") + " HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.response()->status, "403 Forbidden");
    answerer_->set_override(nullptr);
  }
}

TEST_F(Gateway, PutFailures) {
  start(true);
  {
    answerer_->clear();
    RawClient c(port_);
    // Sends 9 of the 100 announced bytes; the client's destructor then closes the connection.
    c.send("PUT " + under("/cut") + " HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
  }  // closed mid-body
  // Polls for up to 100 rounds of 20 ms. Waiting for a third op when two are expected leaves time
  // for an unwanted one to show up. The 9 bytes are never written: only BeginWrite and EndWrite
  // are recorded.
  for (int i = 0; i < 100 && answerer_->ops().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto ops = answerer_->ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_FALSE(std::get<Op::EndWrite>(ops[1].value).commit);

  answerer_->clear();
  answerer_->set_override([](const DriveOp& op) -> std::optional<DriveResult> {
    if (std::holds_alternative<Op::Write>(op.value)) return DriveResult{DriveResult::Error{DriveErrorKind::Failed, ""}};
    return std::nullopt;
  });
  RawClient c(port_);
  // 2,000,000 bytes make eight pieces, seven full ones and one of 164,992. With BeginWrite and
  // EndWrite a complete upload would be ten ops, so fewer than ten proves that writing stopped
  // after the error.
  EXPECT_EQ(ask(c, req("PUT", under("/w"), "", std::string(2'000'000, 'w')))->status, "500 Internal Server Error");
  ops = answerer_->ops();
  EXPECT_FALSE(std::get<Op::EndWrite>(ops.back().value).commit);
  // Writes after the failure are not sent, but the whole body was read: the connection still works.
  EXPECT_LT(ops.size(), 2u + 8u);
  EXPECT_EQ(ask(c, req("OPTIONS", "/"))->status, "200 OK");
}

TEST_F(Gateway, WritingMethods) {
  start(true);
  fs::create_directory(dir_ / "d");
  write_file("f", "abc");
  struct Case {
    std::string request;
    std::string status;
  };
  // The cases build on each other and must keep their order. COPY makes g, MOVE takes it to d/g,
  // and the next COPY then meets an existing target with Overwrite F and gets 412. The second
  // DELETE finds f gone. Destination may be a full URL or a path, but without it or outside the
  // token the answer is 502.
  const Case cases[] = {
      {req("MKCOL", under("/d")), "405 Method Not Allowed"},
      {req("MKCOL", under("/none/x")), "409 Conflict"},
      {req("MKCOL", under("/n")), "201 Created"},
      {req("MOVE", under("/f")), "502 Bad Gateway"},
      {req("MOVE", under("/f"), "Destination: http://127.0.0.1/Orvel-other/g\r\n"), "502 Bad Gateway"},
      {req("COPY", under("/f"), "Destination: http://127.0.0.1" + under("/g") + "\r\n"), "201 Created"},
      {req("MOVE", under("/g"), "Destination: " + under("/d/g") + "\r\n"), "201 Created"},
      {req("COPY", under("/f"), "Destination: " + under("/d/g") + "\r\nOverwrite: F\r\n"), "412 Precondition Failed"},
      {req("DELETE", under("/f")), "204 No Content"},
      {req("DELETE", under("/f")), "404 Not Found"},
      {req("PROPPATCH", under("/d"), "", "<x/>"), "207 Multi-Status"},
      {req("UNLOCK", under("/d")), "204 No Content"},
      {req("TRACE", under("/d")), "405 Method Not Allowed"},
  };
  RawClient c(port_);
  for (const auto& k : cases) EXPECT_EQ(ask(c, k.request)->status, k.status) << k.request;
  EXPECT_TRUE(fs::is_directory(dir_ / "n"));
  EXPECT_EQ(read_file("d/g"), "abc");
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

TEST_F(Gateway, ReadOnlyShareRefusesChanges) {
  start(false);
  write_file("f", "abc");
  RawClient c(port_);
  // PROPPATCH and LOCK count as changes here and are refused along with the rest, while UNLOCK is
  // still acknowledged.
  for (const char* m : {"MOVE", "COPY", "MKCOL", "DELETE", "PROPPATCH", "LOCK"})
    EXPECT_EQ(ask(c, req(m, under("/f")))->status, "403 Forbidden") << m;
  EXPECT_EQ(ask(c, req("UNLOCK", under("/f")))->status, "204 No Content");
  EXPECT_TRUE(answerer_->ops().empty());
}

TEST_F(Gateway, LocksAreAcknowledged) {
  start(true);
  RawClient c(port_);
  // Locking a name that does not exist creates the file and answers 201; locking an existing one
  // answers 200.
  auto created = ask(c, req("LOCK", under("/new"), "", "<lockinfo/>"));
  EXPECT_EQ(created->status, "201 Created");
  EXPECT_TRUE(fs::exists(dir_ / "new"));
  auto again = ask(c, req("LOCK", under("/new")));
  EXPECT_EQ(again->status, "200 OK");
  auto token = created->headers["Lock-Token"];
  // The token is 32 characters inside "<opaquelocktoken:" and ">", 50 in all.
  EXPECT_EQ(token.size(), std::string("<opaquelocktoken:>").size() + 32);
  // A second LOCK succeeds while the first was never released, and gets a token of its own: locks
  // are acknowledged but do not exclude anyone.
  EXPECT_NE(token, again->headers["Lock-Token"]);
  EXPECT_NE(again->body.find("<D:lockroot><D:href>/Orvel-0123456789abcdef/s/new</D:href>"), std::string::npos);
}

TEST_F(Gateway, UnansweredAndEndedSessions) {
  GatewayConfig config;
  // Shortens the wait for a drive reply, so the unanswered request ends after 300 ms.
  config.answer_limit = std::chrono::milliseconds(300);
  start(false, config);
  answerer_->set_silent(true);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(status_of(req("PROPFIND", under("/"))), "500 Internal Server Error");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));

  // The session ends with a call in flight: the wait ends at once.
  RawClient c(port_);
  c.send(req("PROPFIND", under("/")));
  // Gives the request time to reach the answerer, so that the reset below hits a call that is
  // already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  began = std::chrono::steady_clock::now();
  answerer_.reset();  // drops the held replies and the channel's receiver
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "500 Internal Server Error");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(250));
  // Requests that arrive after the session has ended still get an answer, as the gateway keeps
  // accepting.
  EXPECT_EQ(status_of(req("PROPFIND", under("/"))), "500 Internal Server Error");
}

TEST_F(Gateway, AbortStopsAcceptingButNotOpenConnections) {
  start(false);
  RawClient open(port_);
  // A full exchange before the abort proves that the gateway has taken this connection over, and
  // that it is not just queued in the listener.
  ASSERT_EQ(ask(open, req("OPTIONS", "/"))->status, "200 OK");
  task_.abort();
  EXPECT_TRUE(stops_accepting(port_));
  EXPECT_EQ(ask(open, req("OPTIONS", "/"))->status, "200 OK");
}

TEST_F(Gateway, OnlyRootAndTheDavUserAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start(false);
  auto uid = [&] {
    RawClient c(port_);
    return c.connected();
  };
  ASSERT_TRUE(uid());
  // A child process as nobody connects with the same URL.
  pid_t child = ::fork();
  // The child must leave through _exit: a normal return would run TearDown and delete the folder
  // the parent still uses.
  if (child == 0) {
    passwd* nobody = ::getpwnam("nobody");
    // The group has to change first, since after setuid the process no longer has the right to do
    // it. Exit code 3 means the switch failed, 0 that the gateway closed without an answer, and 1
    // anything else.
    if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    RawClient c(port_);
    c.send(req("OPTIONS", "/"));
    ::_exit(c.closed_without_answer() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit code is only meaningful if the child ended by itself and not by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Turning the other user away must not stop service for this one.
  EXPECT_EQ(status_of(req("OPTIONS", "/")), "200 OK");
}

TEST(PeerIdentity, NamesTheUidOfTheLocalSocket) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so bind picks a free one; getsockname reads it back below.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::listen(server, 1);
  socklen_t len = sizeof(a);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  RawClient client(ntohs(a.sin_port));
  int accepted = ::accept(server, nullptr, nullptr);
  sockaddr_in peer{};
  // The length is both input and output, so it must hold the buffer size again before getpeername.
  len = sizeof(peer);
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
  // The lookup takes the client's end first, then the server's. Both sockets belong to this
  // process, so the expected uid is its own.
  auto uid = core::webdav::loopback_peer_uid("127.0.0.1", ntohs(peer.sin_port), "127.0.0.1", ntohs(a.sin_port));
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, ::geteuid());
  // No connection to this server comes from port 1, so the lookup must fail and not return some
  // default uid.
  EXPECT_FALSE(core::webdav::loopback_peer_uid("127.0.0.1", 1, "127.0.0.1", ntohs(a.sin_port)));
  ::close(accepted);
  ::close(server);
}

}  // namespace
}  // namespace orvel::test

namespace orvel::test {
namespace {

// curl as the client: a refused upload must not wait out curl's own expectation time.
TEST_F(Gateway, CurlUploadToReadOnlyShareIsRefusedAtOnce) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  start(false);
  write_file("upload.bin", std::string(3 * 1024 * 1024, 'u'));
  auto url = "http://127.0.0.1:" + std::to_string(port_) + under("/upload.bin.copy");
  std::string output;
  auto began = std::chrono::steady_clock::now();
  // curl would wait 20 seconds for an interim answer before sending the body. The 10 second bound
  // below is therefore met only if the refusal arrives without waiting for that.
  auto code = service::run_tool({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--expect100-timeout",
                                 "20", "-H", "Expect: 100-continue", "-T", (dir_ / "upload.bin").string(), url},
                                std::chrono::milliseconds(30'000), &output);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(output, "403");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(dir_ / "upload.bin.copy"));

  // The same upload to a writable share goes through.
  TearDown();
  // A fresh SetUp after TearDown yields the same folder path, now empty, and lets start() run a
  // second time in one test.
  SetUp();
  start(true);
  write_file("upload.bin", std::string(3 * 1024 * 1024, 'u'));
  // The new listener has its own port, so the URL has to be rebuilt.
  url = "http://127.0.0.1:" + std::to_string(port_) + under("/upload.bin.copy");
  code = service::run_tool({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T",
                            (dir_ / "upload.bin").string(), url},
                           std::chrono::milliseconds(30'000), &output);
  EXPECT_EQ(output, "201");
  EXPECT_EQ(read_file("upload.bin.copy"), std::string(3 * 1024 * 1024, 'u'));
}

}  // namespace
}  // namespace orvel::test
