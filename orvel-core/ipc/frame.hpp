// Frames of the agent and viewer pipes: a 4-byte little-endian body length, then one envelope
// in the compact encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "orvel-core/async/channel.hpp"
#include "orvel-core/ipc/envelope.hpp"
#include "orvel-core/ipc/pipe.hpp"

namespace orvel::core::ipc {

inline constexpr std::size_t MAX_LOCAL_MESSAGE = 16 * 1024 * 1024;  // inclusive
inline constexpr std::size_t kPipeReaderCapacity = 4;

// One frame's body; empty at a clean end (the pipe ended or broke before a whole length).
boost::asio::awaitable<IoResult<std::optional<common::Bytes>>> read_frame(LocalStream& stream);
// The same, as a view into the stream's own buffer, valid until its next read.
boost::asio::awaitable<IoResult<std::optional<common::ByteView>>> read_frame_view(LocalStream& stream);
// Writes a frame built by encode_frame and flushes.
boost::asio::awaitable<IoResult<void>> write_frame(LocalStream& stream, const common::Bytes& frame);

// Length and body in one buffer; InvalidData "local message too large" for a body the reader
// would refuse.
IoResult<common::Bytes> finish_frame(common::Writer&& writer);

template <class M>
IoResult<common::Bytes> encode_frame(const M& message) {
  common::Writer w(4 + encoded_size_hint(message));
  for (int i = 0; i < 4; ++i) w.u8(0);  // the length, filled in once known
  write(w, message);
  return finish_frame(std::move(w));
}

IoError decode_failure(common::DecodeError error);

template <class M>
boost::asio::awaitable<IoResult<void>> write_message(LocalStream& stream, const M& message) {
  auto frame = encode_frame(message);
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await write_frame(stream, *frame);
}

template <class M>
boost::asio::awaitable<IoResult<std::optional<M>>> read_message(LocalStream& stream) {
  auto body = co_await read_frame_view(stream);
  if (!body) co_return std::unexpected(body.error());
  if (!*body) co_return std::optional<M>();
  common::Reader r(**body);
  auto message = read_envelope<M>(r);
  if (!message) co_return std::unexpected(decode_failure(message.error()));
  co_return std::optional<M>(std::move(*message));
}

template <class M>
boost::asio::awaitable<IoResult<void>> write_message(PipeWriteHalf& half, const M& message) {
  return write_message(half.stream(), message);
}
template <class M>
boost::asio::awaitable<IoResult<std::optional<M>>> read_message(PipeReadHalf& half) {
  return read_message<M>(half.stream());
}

// How a pipe reader task ended; written by the task before its channel closes.
struct PipeReaderEnd {
  std::mutex mutex;
  std::optional<IoError> failure;
};

// The receiving end of a pipe reader's channel, which also tells why the reader ended: the
// other side ending the pipe, or a frame that could not be read or decoded.
template <class M>
class PipeReader : public async::Receiver<M> {
 public:
  PipeReader() = default;
  PipeReader(async::Receiver<M> messages, std::shared_ptr<PipeReaderEnd> end)
      : async::Receiver<M>(std::move(messages)), end_(std::move(end)) {}

  // Once the channel has closed: empty when the other side ended the pipe (or this receiver had
  // gone first), else the error that ended the reader. The connection is over either way.
  std::optional<IoError> failure() const {
    if (!end_) return std::nullopt;
    std::lock_guard lock(end_->mutex);
    return end_->failure;
  }

 private:
  std::shared_ptr<PipeReaderEnd> end_;
};

// Starts a task that reads envelopes of type M into a channel of capacity 4 and ends (closing
// the channel) at the pipe's end, at a read or decoding error, or once the receiver has gone.
template <class M>
PipeReader<M> spawn_pipe_reader(PipeReadHalf half);

extern template PipeReader<ServiceToAgent> spawn_pipe_reader(PipeReadHalf);
extern template PipeReader<AgentToService> spawn_pipe_reader(PipeReadHalf);
extern template PipeReader<ServiceToViewer> spawn_pipe_reader(PipeReadHalf);
extern template PipeReader<ViewerToService> spawn_pipe_reader(PipeReadHalf);

}  // namespace orvel::core::ipc
