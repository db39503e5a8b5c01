/*
 * Checks local message framing in both directions: the exact bytes an encoder gives, and what a
 * reader accepts, refuses or takes as an end. A frame is a 4-byte little-endian body length, then
 * a body that opens with the variant's index. The envelope tests work on bytes in memory; the
 * FrameTest ones send them over a connected stream pair, as coroutines on the fixture's
 * io_context. The pipe reader tests go one layer up, to a channel that hands over decoded messages
 * and, once closed, tells whether a fault ended it.
 */
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/stream_impl.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/run.hpp"
#include "common/test_util.hpp"

namespace orvel::core::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Bytes;
using common::testing::from_hex;
using common::testing::to_hex;
using orvel::test::run_for;

// Gives the whole frame as hex, length prefix included. A refused encoding is reported here and
// gives an empty string, so the caller's comparison fails as well instead of reading a missing
// value.
template <class M>
std::string frame_hex(const M& m) {
  auto f = encode_frame(m);
  EXPECT_TRUE(f);
  return f ? to_hex(*f) : "";
}

TEST(Envelopes, WorkedFrames) {
  using common::CloseReason;
  using common::RejectReason;
  EXPECT_EQ(frame_hex(ServiceToAgent{ServiceToAgent::Stop{}}), "0100000002");
  // The number is a varint, low seven bits first: 0xac carries 44 and the continuation bit, 0x02
  // adds 2 * 128, together 300. The text has its own length byte, so the body is 1 + 2 + 1 + 2 = 6
  // bytes, as the prefix says.
  EXPECT_EQ(frame_hex(ServiceToAgent{ServiceToAgent::Start{300, "ab"}}), "0600000000ac02026162");
  // An optional field costs a tag byte: 01 and then the value here, a lone 00 in the next check.
  EXPECT_EQ(frame_hex(ServiceToViewer{ServiceToViewer::Closed{CloseReason::LocalUserClosed}}), "03000000050101");
  EXPECT_EQ(frame_hex(ServiceToViewer{ServiceToViewer::Closed{}}), "020000000500");
  // A variant inside a variant brings its own index: 02 for Rejected, 01 for the wrong password,
  // then its number 3.
  EXPECT_EQ(frame_hex(ServiceToViewer{ServiceToViewer::Rejected{RejectReason{RejectReason::WrongPassword{3}}}}),
            "03000000020103");
  EXPECT_EQ(frame_hex(ServiceToViewer{ServiceToViewer::Session{common::SessionMessage::Ping{5}}}),
            "03000000040a05");
  // The method is 02 and the final 00 is the absent password, which still takes its tag byte.
  EXPECT_EQ(frame_hex(ViewerToService{ViewerToService::Choose{common::AuthMode::Authorized, std::nullopt}}),
            "03000000000200");
  EXPECT_EQ(frame_hex(ViewerToService{ViewerToService::Close{}}), "0100000002");
}

// Encodes a message and decodes it again. The decoder takes a body alone, so the four length bytes
// are skipped first. When decoding fails, the reason is reported and a default message is returned
// so that the caller has something to compare.
template <class M>
M round_trip(const M& m) {
  auto f = encode_frame(m);
  EXPECT_TRUE(f);
  common::Reader r(common::ByteView(*f).subspan(4));
  auto back = read_envelope<M>(r);
  EXPECT_TRUE(back) << (back ? "" : common::describe(back.error()));
  return back ? *back : M{};
}

TEST(Envelopes, EveryVariantRoundTrips) {
  std::vector<ServiceToViewer> to_viewer = {
      ServiceToViewer::Offer{}, ServiceToViewer::Offer{42u},
      ServiceToViewer::Established{common::AuthMode::Password},
      ServiceToViewer::Rejected{common::RejectReason{common::RejectReason::LockedOut{300}}},
      ServiceToViewer::Failed{"no route"}, ServiceToViewer::Session{common::SessionMessage::Pong{9}},
      ServiceToViewer::Closed{common::CloseReason::Error}, ServiceToViewer::Path{true}};
  for (const auto& m : to_viewer) EXPECT_EQ(round_trip(m), m);
  // The é is two bytes in UTF-8, so this text is 6 bytes for 5 letters: a length counted in
  // letters would lose the last one.
  std::vector<AgentToService> from_agent = {
      AgentToService::Session{common::SessionMessage::Clipboard{"héllo"}}, AgentToService::Disconnect{},
      AgentToService::NoDisplay{}, AgentToService::Error{"encoder: gone"}};
  for (const auto& m : from_agent) EXPECT_EQ(round_trip(m), m);
  std::vector<ViewerToService> from_viewer = {
      ViewerToService::Choose{common::AuthMode::Password, std::string("secret")},
      ViewerToService::Session{common::SessionMessage::RequestKeyframe{}}, ViewerToService::Close{}};
  for (const auto& m : from_viewer) EXPECT_EQ(round_trip(m), m);
  // Start and Stop are held to exact bytes in WorkedFrames, so only the nested session message is
  // decoded here.
  EXPECT_EQ(round_trip(ServiceToAgent{ServiceToAgent::Session{common::SessionMessage::CtrlAltDel{}}}),
            ServiceToAgent{ServiceToAgent::Session{common::SessionMessage::CtrlAltDel{}}});
}

TEST(Envelopes, RefusedBodies) {
  struct Case {
    const char* body;
    common::DecodeError error;
  };
  // These bodies have no length prefix, because the decoder is called on them directly. In the
  // last one the fifth byte, 0x10, would add 16 << 28, which is 2^32 and just past a 32-bit index;
  // 0x0f is the largest that fits there.
  const Case cases[] = {
      {"03", common::DecodeError::OutOfRange},          // no fourth variant
      {"000300", common::DecodeError::OutOfRange},      // method 3
      {"000102", common::DecodeError::InvalidOptionTag},  // password option tag 2
      {"", common::DecodeError::Truncated},             // empty body: no index
      {"8080808010", common::DecodeError::VarintTooLong},  // fifth index byte above 15
  };
  for (const auto& c : cases) {
    auto body = from_hex(c.body);
    common::Reader r(body);
    auto m = read_viewer_to_service(r);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error(), c.error) << c.body;
  }
}

class FrameTest : public ::testing::Test {
 protected:
  // Makes a fresh connected pair. The table tests call it again for each case, since a closed
  // writing side or bytes left unread by one case would otherwise spoil the next.
  void SetUp() override {
    auto pair = local_stream_pair(io_.get_executor());
    ASSERT_TRUE(pair);
    reader_ = std::move(pair->first);
    writer_ = std::move(pair->second);
  }

  // Writes `bytes` (then closes the writing side when asked) and reads one frame.
  IoResult<std::optional<Bytes>> feed(Bytes bytes, bool close) {
    // The lambda captures nothing and takes its data as parameters, which live in the coroutine's
    // own frame across suspensions. The streams can go by reference because the fixture owns them.
    auto r = run_for(io_, [](LocalStream& w, LocalStream& rd, Bytes bytes, bool close)
                              -> asio::awaitable<IoResult<std::optional<Bytes>>> {
      auto ex = co_await asio::this_coro::executor;
      // Written from its own task: a 16 MiB body does not fit the socket's buffer.
      asio::co_spawn(ex, [&w, bytes = std::move(bytes), close]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await w.write_all(bytes));
        // Closing only the writing side lets the reader take what was sent before it meets the
        // end. With the side left open, a reader that wanted more bytes would wait until the
        // limit, so a result shows that the bytes sent were enough.
        if (close) {
          EXPECT_TRUE(w.shutdown_write());
        }
      }, asio::detached);
      co_return co_await read_frame(rd);
    }(*writer_, *reader_, std::move(bytes), close), 10s);
    // A timeout becomes an error with a text of its own, so it cannot pass for one of the errors a
    // case expects.
    if (!r) return std::unexpected(IoError::of(IoErrorKind::TimedOut, "read did not finish"));
    return *r;
  }

  // The length prefix, lowest byte first; each cast keeps the low eight bits. A length of 10 gives
  // 0a 00 00 00, and 16 MiB gives 00 00 00 01.
  static Bytes header(std::uint32_t length) {
    return Bytes{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  }

  // Declared before the streams so that it is destroyed after them: their sockets must not outlive
  // the context they are bound to.
  asio::io_context io_;
  std::unique_ptr<LocalStream> reader_, writer_;
};

TEST_F(FrameTest, Limits) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool close;
    // Outcome: a body of this size, a clean end (-1), or an error with this text.
    long body;
    const char* error;
  };
  Bytes full = header(MAX_LOCAL_MESSAGE);
  full.resize(4 + MAX_LOCAL_MESSAGE, 0xAB);
  // The prefix promises 10 bytes and only 6 follow.
  Bytes short_body = header(10);
  short_body.resize(4 + 6);
  std::vector<Case> cases;
  cases.push_back({"exactly 16 MiB", full, true, static_cast<long>(MAX_LOCAL_MESSAGE), nullptr});
  // Refused from the header alone: the writer keeps its end open and sends no body.
  cases.push_back({"one byte more", header(MAX_LOCAL_MESSAGE + 1), false, 0, "local message too large"});
  // An end before or inside the length counts as clean, with no frame and no error. Once the
  // length is complete, an end before the last body byte is an error.
  cases.push_back({"clean end", {}, true, -1, nullptr});
  cases.push_back({"end after 1 length byte", {1}, true, -1, nullptr});
  cases.push_back({"end after 3 length bytes", {1, 0, 0}, true, -1, nullptr});
  cases.push_back({"body cut short", short_body, true, 0, "the local pipe ended inside a message"});
  // A zero length is a real frame with an empty body, which must stay distinct from the missing
  // frame of a clean end.
  cases.push_back({"empty body", header(0), true, 0, nullptr});
  for (auto& c : cases) {
    SetUp();
    auto r = feed(c.bytes, c.close);
    // The error is looked at first, so the body value 0 in the error cases is never compared.
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else if (c.body < 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_FALSE(*r) << c.name;
    } else {
      ASSERT_TRUE(r && *r) << c.name;
      EXPECT_EQ((*r)->size(), static_cast<std::size_t>(c.body)) << c.name;
    }
  }
}

TEST_F(FrameTest, TypedReadsAndTheWriterLimit) {
  // The largest message that fits: index, 4-byte length and text make exactly 16 MiB.
  AgentToService big{AgentToService::Error{std::string(MAX_LOCAL_MESSAGE - 5, 'x')}};
  // One letter more makes the body one byte larger than the limit. The text's length still takes
  // four varint bytes, as it lies between 2^21 and 2^28.
  AgentToService too_big{AgentToService::Error{std::string(MAX_LOCAL_MESSAGE - 4, 'x')}};
  auto refused = encode_frame(too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().text(), "local message too large");

  // Three reads meet four writes, because the refused message must leave no bytes behind: even a
  // stray prefix would make the first read differ from the big message.
  auto r = run_for(io_, [](LocalStream& w, LocalStream& rd, const AgentToService& big,
                           const AgentToService& too_big) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await write_message(w, too_big));  // nothing is written
      EXPECT_TRUE(co_await write_message(w, big));
      // Extra bytes after a complete message are ignored.
      const auto extra = from_hex("0300000001ffff");
      EXPECT_TRUE(co_await w.write_all(extra));
      const auto no_variant = from_hex("0100000004");  // no fifth variant
      EXPECT_TRUE(co_await w.write_all(no_variant));
    }, asio::detached);
    auto first = co_await read_message<AgentToService>(rd);
    EXPECT_TRUE(first && *first && **first == big);
    auto second = co_await read_message<AgentToService>(rd);
    EXPECT_TRUE(second && *second && (*second)->is<AgentToService::Disconnect>());
    auto third = co_await read_message<AgentToService>(rd);
    EXPECT_FALSE(third);
    if (!third) {
      EXPECT_EQ(third.error().kind, IoErrorKind::InvalidData);
    }
    co_return true;
  }(*writer_, *reader_, big, too_big));
  EXPECT_TRUE(r);
}

// Frames of assorted sizes written back to back straddle the reader's read-ahead buffer in
// every way: each must arrive whole and unchanged.
TEST_F(FrameTest, FramesOfAssortedSizesArriveWhole) {
  std::vector<AgentToService> sent;
  for (std::size_t i = 0; i < 40; ++i) {
    // Sizes run from 1 byte to at most 300,000 and jump about: 1, then 37,562, and 489 at i = 8,
    // where the product passes 300,000.
    std::string text((i * 37'561) % 300'000 + 1, 'a');
    // Every 97th letter depends on both the message and the position, so bytes that are shifted,
    // repeated or taken from a neighbouring frame make the comparison fail.
    for (std::size_t k = 0; k < text.size(); k += 97) text[k] = static_cast<char>('a' + (i + k) % 26);
    sent.push_back(AgentToService{AgentToService::Error{std::move(text)}});
  }
  auto got = run_for(io_, [](LocalStream& w, LocalStream& rd, const std::vector<AgentToService>& sent)
                              -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (const auto& m : sent) EXPECT_TRUE(co_await write_message(w, m));
    }, asio::detached);
    std::size_t same = 0;
    for (const auto& m : sent) {
      auto r = co_await read_message<AgentToService>(rd);
      if (r && *r && **r == m) ++same;
    }
    co_return same;
  }(*writer_, *reader_, sent));
  EXPECT_EQ(got, sent.size());
}

// Every idle pipe connection would otherwise hold a full read-ahead buffer: it is taken only as
// data comes, and small frames keep it small.
TEST_F(FrameTest, ReadAheadGrowsWithWhatIsRead) {
  EXPECT_EQ(reader_->impl().buffer.capacity(), 0u);
  // The writing side stays open, so all three 7-byte frames pass through the same reader and its
  // one buffer.
  for (int i = 0; i < 3; ++i) {
    auto small = feed(Bytes{3, 0, 0, 0, 1, 2, 3}, false);
    ASSERT_TRUE(small && *small);
    EXPECT_EQ(**small, (Bytes{1, 2, 3}));
  }
  EXPECT_LE(reader_->impl().buffer.capacity(), 8192u);
}

TEST_F(FrameTest, ReaderTaskFeedsItsChannelUntilTheEnd) {
  // The task takes over the reading half, so reader_ is not used after this. The other half keeps
  // a name and so lives until the test ends.
  auto [rd, unused_w] = std::move(*reader_).split();
  auto rx = spawn_pipe_reader<ViewerToService>(std::move(rd));
  auto got = run_for(io_, [](LocalStream& w, async::Receiver<ViewerToService>& rx)
                              -> asio::awaitable<std::vector<ViewerToService>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&w]() -> asio::awaitable<void> {
      for (int i = 0; i < 10; ++i) {
        const ViewerToService ping{ViewerToService::Session{common::SessionMessage::Ping{static_cast<std::uint64_t>(i)}}};
        EXPECT_TRUE(co_await write_message(w, ping));
      }
      // The frame itself is well formed, with length 3 and the index of Choose; only its content
      // is refused. The valid Close sent after it must never reach the channel.
      const auto bad = from_hex("03000000000300");  // method 3 ends the reader
      EXPECT_TRUE(co_await w.write_all(bad));
      const ViewerToService close{ViewerToService::Close{}};
      EXPECT_TRUE(co_await write_message(w, close));
    }, asio::detached);
    std::vector<ViewerToService> out;
    for (;;) {
      auto m = co_await rx.receive_within(5s);
      if (!m) {
        // Closed, and not a timeout: the reader ended by itself while the writer was still open.
        EXPECT_EQ(m.error(), async::RecvError::Closed);
        co_return out;
      }
      out.push_back(std::move(*m));
    }
  }(*writer_, rx));
  ASSERT_TRUE(got);
  // Ten means that everything sent before the fault was delivered and nothing after it.
  ASSERT_EQ(got->size(), 10u);
  for (std::uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ((*got)[i], (ViewerToService{ViewerToService::Session{common::SessionMessage::Ping{i}}}));
  }
  // The consumer can tell garbage from an end.
  auto failure = rx.failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, IoErrorKind::InvalidData);
  EXPECT_EQ(failure->text(), "invalid local message: value out of range");
}

// Every way a reader ends closes its channel; only a fault leaves an error behind.
TEST_F(FrameTest, ReaderEndTellsAFaultFromTheOtherSidesEnd) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool close;
    const char* failure;  // empty: a clean end
  };
  // Ten bytes are promised and three arrive.
  Bytes cut = header(10);
  cut.resize(4 + 3);
  // The last two cases leave the writer open, so the reader has to stop because of what it read.
  // In the second, a whole message comes first and then two of the four length bytes, which is
  // still a clean end.
  const std::vector<Case> cases = {
      {"closed after a message", from_hex("0100000002"), true, ""},
      {"closed inside a length", from_hex("0100000002" "0100"), true, ""},
      {"body cut short", cut, true, "the local pipe ended inside a message"},
      {"too large", header(MAX_LOCAL_MESSAGE + 1), false, "local message too large"},
      {"not a message", from_hex("0100000003"), false, "invalid local message: value out of range"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto [rd, unused_w] = std::move(*reader_).split();
    auto rx = spawn_pipe_reader<ViewerToService>(std::move(rd));
    auto ended = run_for(io_, [](LocalStream& w, PipeReader<ViewerToService>& rx, const Case& c)
                                  -> asio::awaitable<bool> {
      // Awaited directly, without a task of its own: these inputs are a few bytes and fit the
      // socket's buffer even if nobody reads yet.
      EXPECT_TRUE(co_await w.write_all(c.bytes));
      if (c.close) {
        EXPECT_TRUE(w.shutdown_write());
      }
      for (;;) {
        auto m = co_await rx.receive_within(5s);
        // Messages that came before the end are dropped. A timeout gives false here, so a reader
        // that hangs fails the case.
        if (!m) co_return m.error() == async::RecvError::Closed;
      }
    }(*writer_, rx, c));
    ASSERT_TRUE(ended && *ended) << c.name;
    auto failure = rx.failure();
    if (*c.failure == '\0') {
      EXPECT_FALSE(failure) << c.name << ": " << failure->text();
    } else {
      ASSERT_TRUE(failure) << c.name;
      EXPECT_EQ(failure->text(), c.failure) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvel::core::ipc
