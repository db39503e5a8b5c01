/*
 * Feeds fixed inputs to the gateway's text functions and compares what they return, with no
 * socket, listener or drive involved. One group covers what goes out: encoded hrefs, dates, entity
 * tags, byte ranges and XML bodies. The other covers what comes in, where two steps must run in
 * order: a target is decoded into segments before it is mapped under the token, and a head is
 * parsed before a request is read from it. Wide sets of inputs sit in local tables, whose loops
 * print the failing row's input in most checks.
 */
#include <gtest/gtest.h>

#include <limits>

#include "orvel-core/webdav/http.hpp"
#include "orvel-core/webdav/representation.hpp"

namespace orvel::core::webdav {
namespace {

// Encoding works on bytes, so the two-byte "\xC3\xA9" becomes two escapes, while an unreserved
// character such as "~" stays. The last argument of dav_href marks a folder and adds the closing
// slash: the root is "/T/" with it and "/T" without.
TEST(Representation, HrefsEncodeEverySegmentAndIgnoreDoubledSlashes) {
  EXPECT_EQ(percent_encode_segment("a b~c"), "a%20b~c");
  EXPECT_EQ(percent_encode_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode_segment("100%"), "100%25");
  EXPECT_EQ(dav_href("T", "/", true), "/T/");
  EXPECT_EQ(dav_href("T", "/", false), "/T");
  EXPECT_EQ(dav_href("T", "//a//b", false), dav_href("T", "/a/b", false));
  EXPECT_EQ(dav_href("T", "/a b/c.txt", false), "/T/a%20b/c.txt");
}

TEST(Representation, DatesAndEntityTags) {
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // The leap day of a century year, which exists only because 2000 is divisible by 400.
  EXPECT_EQ(format_http_date(951'782'400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(format_http_date(-62'135'596'800), "Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(format_creationdate(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_creationdate(1'700'000'000), "2023-11-14T22:13:20Z");
  // The tag is size and modified time in hex, joined by a dash, with the quotes as part of the
  // value: 26 gives 1a and 100'000'000 gives 5f5e100. A negative time is written as its unsigned
  // 64-bit pattern, so -1 gives sixteen f's and no second dash.
  EXPECT_EQ(entity_tag(common::FsEntry{"f", false, 0, 0}), "\"0-0\"");
  EXPECT_EQ(entity_tag(common::FsEntry{"f", false, 0, -1}), "\"0-ffffffffffffffff\"");
  EXPECT_EQ(entity_tag(common::FsEntry{"f", false, 26, 100'000'000}), "\"1a-5f5e100\"");
}

// A controller's `modified` may be any 64-bit value: out of the four-digit years the date stays
// at the first or last second that can be written.
TEST(Representation, DatesOutOfRangeAreClamped) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t seconds;
    const char* http;
    const char* creation;
  };
  // Each limit is tried next to its neighbour: -62'135'596'801 is one second before year 1 and
  // 253'402'300'800 one second after year 9999, and both move back by that second. The 64-bit
  // extremes show that the clamp comes before any arithmetic that could overflow.
  const Case cases[] = {
      {kMin, "Mon, 01 Jan 0001 00:00:00 GMT", "0001-01-01T00:00:00Z"},
      {-62'135'596'801, "Mon, 01 Jan 0001 00:00:00 GMT", "0001-01-01T00:00:00Z"},
      {253'402'300'799, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
      {253'402'300'800, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
      {kMax, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_http_date(c.seconds), c.http) << c.seconds;
    EXPECT_EQ(format_creationdate(c.seconds), c.creation) << c.seconds;
  }
}

// A ByteRange excludes its end, while the header includes its last byte, so "bytes=0-0" becomes
// {0, 1}.
TEST(Representation, Ranges) {
  struct Case {
    const char* value;
    std::uint64_t size;
    std::optional<ByteRange> want;
  };
  // A suffix counts from the end: -3 of 10 bytes starts at 7, and -20 is cut to the whole file. An
  // end past the file is cut to its size; with 18446744073709551615, adding one before that cut
  // would wrap to 0. No range results from a start at or past the size, a reversed pair, a list,
  // another unit, an inner space or a number of 2^64.
  const Case cases[] = {
      {"bytes=0-0", 10, ByteRange{0, 1}},   {"bytes=5-", 10, ByteRange{5, 10}},
      {"bytes=-3", 10, ByteRange{7, 10}},   {"bytes=-20", 10, ByteRange{0, 10}},
      {"bytes=0-99", 10, ByteRange{0, 10}}, {"bytes=+2-+3", 10, ByteRange{2, 4}},
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 10}},
      {"bytes=-0", 10, std::nullopt},       {"bytes=10-", 10, std::nullopt},
      {"bytes=5-3", 10, std::nullopt},      {"bytes=0-1,3-4", 10, std::nullopt},
      {"bytes=abc-", 10, std::nullopt},     {"items=0-1", 10, std::nullopt},
      {"bytes= 0-1", 10, std::nullopt},     {"bytes=0-0", 0, std::nullopt},
      {"bytes=-", 10, std::nullopt},        {"bytes=0", 10, std::nullopt},
      {"bytes=18446744073709551616-", 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range(c.value, c.size), c.want) << c.value;
}

TEST(Representation, MultistatusForms) {
  // A resource without an entry is described as a bare collection: no name, dates or tag, only its
  // type and the lock it supports.
  EXPECT_EQ(multistatus_body({DavResource{"/", std::nullopt}}),
            R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/</D:href>)"
            "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype><D:supportedlock><D:lockentry>"
            "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
            "</D:supportedlock></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
            "</D:multistatus>");
  // The name is escaped for XML, and so are the entity tag's own quotes, which appear as &quot;.
  // The single modified time fills both the last-modified and the creation date.
  auto file = multistatus_body({DavResource{"/T/a", common::FsEntry{"a&<b>'\"", false, 26, 0}}});
  EXPECT_NE(file.find("<D:displayname>a&amp;&lt;b&gt;'&quot;</D:displayname><D:resourcetype/>"
                      "<D:getcontentlength>26</D:getcontentlength><D:getcontenttype>application/octet-stream"
                      "</D:getcontenttype><D:getetag>&quot;1a-0&quot;</D:getetag><D:getlastmodified>"
                      "Thu, 01 Jan 1970 00:00:00 GMT</D:getlastmodified><D:creationdate>1970-01-01T00:00:00Z"
                      "</D:creationdate>"),
            std::string::npos);
  auto folder = multistatus_body({DavResource{"/T/d/", common::FsEntry{"d", true, 0, 0}}});
  EXPECT_NE(folder.find("<D:displayname>d</D:displayname><D:resourcetype><D:collection/></D:resourcetype>"
                        "<D:getlastmodified>"),
            std::string::npos);
  EXPECT_EQ(folder.find("getcontentlength"), std::string::npos);
}

TEST(Representation, NamesXmlCannotCarryBecomeReplacementCharacters) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // The explicit length 3 keeps the bytes after an embedded NUL, and the split literal stops "b"
  // from being read as a hex digit of \x01. Control characters, U+FFFE and U+FFFF each turn into
  // one U+FFFD; tab, line feed, carriage return, U+0085 and 0x7F are legal in XML 1.0 and stay.
  const Case cases[] = {
      {std::string("a\x01" "b", 3), "a\xEF\xBF\xBD" "b"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"x\x1F", "x\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},
      {"tab\there\nCR\r", "tab\there\nCR\r"},
      {"\xC2\x85\x7F\xF0\x9F\x98\x80\xEF\xBF\xBD", "\xC2\x85\x7F\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto body = multistatus_body({DavResource{dav_href("T", "/" + c.name, false), common::FsEntry{c.name, false, 1, 0}}});
    EXPECT_NE(body.find("<D:displayname>" + c.shown + "</D:displayname>"), std::string::npos) << c.shown;
    // The href still names the file itself.
    EXPECT_NE(body.find("<D:href>/T/" + percent_encode_segment(c.name) + "</D:href>"), std::string::npos);
  }
}

TEST(Representation, LockAndProppatchBodies) {
  EXPECT_EQ(lock_body("opaquelocktoken:00", "/T/a"),
            R"(<?xml version="1.0" encoding="utf-8"?><D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock>)"
            "<D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope><D:depth>0</D:depth>"
            "<D:timeout>Second-3600</D:timeout><D:locktoken><D:href>opaquelocktoken:00</D:href></D:locktoken>"
            "<D:lockroot><D:href>/T/a</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>");
  EXPECT_EQ(proppatch_body("/T/a"),
            R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/T/a</D:href>)"
            "<D:status>HTTP/1.1 200 OK</D:status></D:response></D:multistatus>");
}

TEST(Http, TargetsMapUnderTheToken) {
  struct Case {
    const char* target;
    // Compared only when the target decodes, so its value has no effect in rows where decodes is
    // false.
    std::optional<std::string> path;  // none: decodes but lies outside the token
    bool decodes = true;
    // True when the target has no segments at all, which also puts it outside the token.
    bool root = false;
  };
  // Splitting comes before decoding, so an encoded slash, backslash or NUL is refused rather than
  // becoming part of a path, as are dot segments, broken escapes and bytes that are not UTF-8. The
  // token is case-sensitive, "+" is not a space, and "%+5" is accepted as byte 5.
  const Case cases[] = {
      {"http://127.0.0.1:80/T/a%20b", "/a b"},
      {"/T/a%20b", "/a b"},
      {"/T", "/"},
      {"/T/", "/"},
      {"//T///a//b/", "/a/b"},
      {"/T/a?x=1#f", "/a"},
      {"/T/%+5", std::string("/\x05")},
      {"/T/a+b", "/a+b"},
      {"/other/a", std::nullopt},
      {"/t/a", std::nullopt},
      {"/", std::nullopt, true, true},
      {"http://host", std::nullopt, true, true},
      {"/T/a%2Fb", std::nullopt, false},
      {"/T/a%5Cb", std::nullopt, false},
      {"/T/a%00b", std::nullopt, false},
      {"/T/..", std::nullopt, false},
      {"/T/.", std::nullopt, false},
      {"/T/%G1", std::nullopt, false},
      {"/T/a%4", std::nullopt, false},
      {"/T/%FF", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto segments = parse_request_target(c.target);
    ASSERT_EQ(segments.has_value(), c.decodes) << c.target;
    if (!segments) continue;
    EXPECT_EQ(map_dav_path(*segments, "T"), c.path) << c.target;
    EXPECT_EQ(segments->empty(), c.root) << c.target;
  }
}

TEST(Http, HeadsAndRequestFields) {
  std::string many = "GET /T HTTP/1.1\r\n";
  // Fills the head to exactly 64 fields, X-0 to X-63. That many still parse; the one added below
  // is the 65th and makes the head malformed.
  for (int i = 0; i < 64; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(std::holds_alternative<ParsedHead>(parse_head(many + "\r\n")));
  EXPECT_TRUE(std::holds_alternative<HeadMalformed>(parse_head(many + "X-65: v\r\n\r\n")));
  // Without the blank line the head is merely incomplete, so more bytes could still finish it.
  EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(parse_head("GET /T HTTP/1.1\r\nHost: x\r\n")));
  EXPECT_TRUE(std::holds_alternative<HeadMalformed>(parse_head("GET /T HTTP/2.0\r\n\r\n")));
  EXPECT_TRUE(std::holds_alternative<HeadMalformed>(parse_head("GET /T HTTP/1.1\r\n folded\r\n\r\n")));

  // Takes only heads that parse and targets that decode: std::get throws on another alternative,
  // and the optional is dereferenced unchecked.
  auto parse = [](std::string head) {
    auto parsed = std::get<ParsedHead>(parse_head(head));
    return *parse_dav_request(parsed, "T");
  };
  // The first Content-Length wins, so the result is 5 and not 9. Method and field names match in
  // any case, the blanks around the depth are dropped, and chunked is found after another coding.
  auto r = parse(
      "propfind /T/x HTTP/1.1\r\ncontent-length: +5\r\nDEPTH:  1 \r\nOverwrite: f\r\nExpect: 100-Continue\r\n"
      "Transfer-Encoding: gzip, Chunked\r\nContent-Length: 9\r\n\r\n");
  EXPECT_EQ(r.method, "PROPFIND");
  EXPECT_EQ(r.content_length, 5u);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.depth, "1");
  EXPECT_FALSE(r.overwrite);
  EXPECT_TRUE(r.expect_continue);
  EXPECT_FALSE(r.close);
  // An unusable length is reported as absent, not as zero; the last value is 2^64, one more than
  // fits.
  for (const char* bad : {"-5", "5x", "", "18446744073709551616"})
    EXPECT_FALSE(parse(std::string("PUT /T HTTP/1.1\r\nContent-Length: ") + bad + "\r\n\r\n").content_length) << bad;
  // HTTP/1.0 closes unless keep-alive is asked for, HTTP/1.1 stays open unless told to close.
  EXPECT_TRUE(parse("GET /T HTTP/1.0\r\n\r\n").close);
  EXPECT_FALSE(parse("GET /T HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n").close);
  EXPECT_TRUE(parse("GET /T HTTP/1.1\r\nConnection: close\r\n\r\n").close);
  // Only a lone F, in either case, turns overwriting off; another value leaves it on.
  EXPECT_TRUE(parse("GET /T HTTP/1.1\r\nOverwrite: FF\r\n\r\n").overwrite);

  // Sizes are hex and end at the semicolon, so "1a;name=value" is 26. Sixteen f's still fit in 64
  // bits, while a seventeenth digit overflows and yields no size instead of a wrapped one.
  EXPECT_EQ(parse_chunk_size("1a;name=value"), 0x1au);
  EXPECT_EQ(parse_chunk_size(" +A "), 10u);
  EXPECT_EQ(parse_chunk_size("ffffffffffffffff"), UINT64_MAX);
  EXPECT_FALSE(parse_chunk_size("10000000000000000"));
  EXPECT_FALSE(parse_chunk_size(""));
  EXPECT_FALSE(parse_chunk_size("x1"));
}

}  // namespace
}  // namespace orvel::core::webdav
