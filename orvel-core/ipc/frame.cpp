#include "orvel-core/ipc/frame.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/length_prefix.hpp"
#include "orvel-core/ipc/guard.hpp"
#include "orvel-core/ipc/stream_impl.hpp"

namespace orvel::core::ipc {

namespace asio = boost::asio;

namespace {
IoError ended_inside() {
  return IoError::of(IoErrorKind::UnexpectedEof, "the local pipe ended inside a message");
}
}  // namespace

// Frames that fit the read-ahead buffer are assembled there and handed out where they lie;
// larger ones go to the stream's body buffer.
asio::awaitable<IoResult<std::optional<common::ByteView>>> read_frame_view(LocalStream& stream) {
  auto& s = stream.impl();
  while (s.buffered() < 4) {
    auto n = co_await detail::fill(s);
    if (!n) {
      // A broken pipe before a whole length is the other side's end, as is a partial length.
      const auto kind = n.error().kind;
      if (kind == IoErrorKind::UnexpectedEof || kind == IoErrorKind::BrokenPipe) {
        co_return std::optional<common::ByteView>();
      }
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return std::optional<common::ByteView>();
  }
  const std::uint8_t* p = s.buffer.data() + s.begin;
  const std::size_t length = common::read_length_prefix(std::span<const std::uint8_t, common::kLengthPrefixSize>(p, 4));
  if (length > MAX_LOCAL_MESSAGE) {
    co_return std::unexpected(IoError::of(IoErrorKind::InvalidData, "local message too large"));
  }
  s.frame_bytes += 4 + length;
  if (4 + length <= detail::kMaxReadAhead) {
    detail::grow_read_ahead(s, 4 + length);
    while (s.buffered() < 4 + length) {
      auto n = co_await detail::fill(s);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return std::unexpected(ended_inside());
    }
    const std::uint8_t* frame = s.buffer.data() + s.begin;
    s.begin += 4 + length;
    co_return std::optional<common::ByteView>(common::ByteView(frame + 4, length));
  }
  s.begin += 4;
  auto& body = s.body;
  // Kept between frames; only an unusually large one is given back.
  if (body.capacity() > (8u << 20) && length <= (8u << 20)) std::vector<std::uint8_t>().swap(body);
  body.resize(length);
  auto read = co_await stream.read_exact(body);
  if (!read) {
    auto e = read.error();
    if (e.kind == IoErrorKind::UnexpectedEof) e = ended_inside();
    co_return std::unexpected(e);
  }
  co_return std::optional<common::ByteView>(common::ByteView(body));
}

asio::awaitable<IoResult<std::optional<common::Bytes>>> read_frame(LocalStream& stream) {
  auto view = co_await read_frame_view(stream);
  if (!view) co_return std::unexpected(view.error());
  if (!*view) co_return std::optional<common::Bytes>();
  co_return std::optional<common::Bytes>(common::Bytes((*view)->begin(), (*view)->end()));
}

asio::awaitable<IoResult<void>> write_frame(LocalStream& stream, const common::Bytes& frame) {
  auto written = co_await stream.write_all(frame);
  if (!written) co_return written;
  co_return co_await stream.flush();
}

IoResult<common::Bytes> finish_frame(common::Writer&& writer) {
  common::Bytes frame = writer.take();
  const std::size_t body = frame.size() - 4;
  // A larger body would be refused by every reader, and above 4 GiB its length would wrap.
  if (body > MAX_LOCAL_MESSAGE) {
    return std::unexpected(IoError::of(IoErrorKind::InvalidData, "local message too large"));
  }
  common::write_length_prefix(std::span(frame).first<common::kLengthPrefixSize>(), static_cast<std::uint32_t>(body));
  return frame;
}

IoError decode_failure(common::DecodeError error) {
  return IoError::of(IoErrorKind::InvalidData,
                     std::string("invalid local message: ") + std::string(common::describe(error)));
}

namespace {

// Recorded before `tx` goes, so the consumer finds it as soon as it sees the channel close.
void record_end(PipeReaderEnd& end, std::optional<IoError> failure) {
  std::lock_guard lock(end.mutex);
  end.failure = std::move(failure);
}

template <class M>
asio::awaitable<void> pipe_reader(PipeReadHalf half, async::Sender<M> tx, std::shared_ptr<PipeReaderEnd> end) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t last_yield = 0;
  for (;;) {
    auto message = co_await read_message<M>(half);
    if (!message) {
      record_end(*end, message.error());
      co_return;
    }
    if (!*message || !co_await tx.send(std::move(**message))) {
      record_end(*end, std::nullopt);
      co_return;
    }
    // Reads that find their data waiting never suspend: step aside now and then so the
    // consumer (and every other task here) runs and frees what it was given.
    const std::uint64_t read = half.stream().impl().frame_bytes;
    if (read - last_yield >= (1u << 20)) {
      last_yield = read;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
}

}  // namespace

template <class M>
PipeReader<M> spawn_pipe_reader(PipeReadHalf half) {
  auto [tx, rx] = async::channel<M>(kPipeReaderCapacity);
  // Stays an error unless the task ends by one of its own ways: an exception is no clean end.
  auto end = std::make_shared<PipeReaderEnd>();
  end->failure = IoError::of(IoErrorKind::Other, "the pipe reader stopped unexpectedly");
  auto ex = half.stream().executor();
  const PipeCloser connection = half.stream().closer();
  auto task = pipe_reader<M>(std::move(half), std::move(tx), end);
  asio::co_spawn(ex, guard_connection("orvel_core::ipc", "pipe reader", std::move(task), connection),
                 asio::detached);
  return PipeReader<M>(std::move(rx), std::move(end));
}

template PipeReader<ServiceToAgent> spawn_pipe_reader(PipeReadHalf);
template PipeReader<AgentToService> spawn_pipe_reader(PipeReadHalf);
template PipeReader<ServiceToViewer> spawn_pipe_reader(PipeReadHalf);
template PipeReader<ViewerToService> spawn_pipe_reader(PipeReadHalf);

}  // namespace orvel::core::ipc
