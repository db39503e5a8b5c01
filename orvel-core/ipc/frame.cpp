#include "orvel-core/ipc/frame.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace orvel::core::ipc {

namespace asio = boost::asio;

asio::awaitable<IoResult<std::optional<common::Bytes>>> read_frame(LocalStream& stream) {
  std::array<std::uint8_t, 4> head{};
  auto got = co_await stream.read_exact(head);
  if (!got) {
    const auto kind = got.error().kind;
    if (kind == IoErrorKind::UnexpectedEof || kind == IoErrorKind::BrokenPipe) {
      co_return std::optional<common::Bytes>();
    }
    co_return std::unexpected(got.error());
  }
  const std::uint32_t length = static_cast<std::uint32_t>(head[0]) |
                               static_cast<std::uint32_t>(head[1]) << 8 |
                               static_cast<std::uint32_t>(head[2]) << 16 |
                               static_cast<std::uint32_t>(head[3]) << 24;
  if (length > MAX_LOCAL_MESSAGE) {
    co_return std::unexpected(IoError::of(IoErrorKind::InvalidData, "local message too large"));
  }
  common::Bytes body(length);
  auto read = co_await stream.read_exact(body);
  if (!read) {
    auto e = read.error();
    if (e.kind == IoErrorKind::UnexpectedEof) e.message = "the local pipe ended inside a message";
    co_return std::unexpected(e);
  }
  co_return std::optional<common::Bytes>(std::move(body));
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
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body >> (8 * i));
  return frame;
}

IoError decode_failure(common::DecodeError error) {
  return IoError::of(IoErrorKind::InvalidData,
                     std::string("invalid local message: ") + std::string(common::describe(error)));
}

namespace {

template <class M>
asio::awaitable<void> pipe_reader(PipeReadHalf half, async::Sender<M> tx) {
  for (;;) {
    auto message = co_await read_message<M>(half);
    if (!message || !*message) co_return;  // the consumer sees the channel close either way
    if (!co_await tx.send(std::move(**message))) co_return;
  }
}

}  // namespace

template <class M>
async::Receiver<M> spawn_pipe_reader(PipeReadHalf half) {
  auto [tx, rx] = async::channel<M>(kPipeReaderCapacity);
  auto ex = half.stream().executor();
  asio::co_spawn(ex, pipe_reader<M>(std::move(half), std::move(tx)), asio::detached);
  return std::move(rx);
}

template async::Receiver<ServiceToAgent> spawn_pipe_reader(PipeReadHalf);
template async::Receiver<AgentToService> spawn_pipe_reader(PipeReadHalf);
template async::Receiver<ServiceToViewer> spawn_pipe_reader(PipeReadHalf);
template async::Receiver<ViewerToService> spawn_pipe_reader(PipeReadHalf);

}  // namespace orvel::core::ipc
