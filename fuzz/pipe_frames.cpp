// Arbitrary bytes as everything the far end of an agent or viewer pipe sends before it closes:
// the real frame reader over a real socket pair yields exactly the messages and the ending that
// the frame rules give for those bytes, however they arrive. Byte 0 picks the envelope type
// (bits 4-5) and the size of the pieces the sender writes (bits 0-3); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz/pipe_pair.hpp"
#include "orvel-core/ipc/frame.hpp"

namespace {

using namespace orvel;
using namespace orvel::core::ipc;

enum class End { Clean, TooLarge, CutShort, Undecodable };

template <class M>
struct Outcome {
  std::vector<M> messages;
  End end = End::Clean;
  bool operator==(const Outcome&) const = default;
};

// The frames in `stream` by the rules alone: a clean end before a whole length, a length above
// the limit, a body cut short, or a body that does not decode.
template <class M>
Outcome<M> expected(common::ByteView stream) {
  Outcome<M> out;
  std::size_t pos = 0;
  for (;;) {
    if (stream.size() - pos < 4) return out;
    const std::uint8_t* p = stream.data() + pos;
    const std::uint64_t length = std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
                                 std::uint64_t{p[3]} << 24;
    pos += 4;
    if (length > MAX_LOCAL_MESSAGE) {
      out.end = End::TooLarge;
      return out;
    }
    if (stream.size() - pos < length) {
      out.end = End::CutShort;
      return out;
    }
    common::Reader r(stream.subspan(pos, static_cast<std::size_t>(length)));
    auto message = read_envelope<M>(r);
    if (!message) {
      out.end = End::Undecodable;
      return out;
    }
    out.messages.push_back(std::move(*message));
    pos += static_cast<std::size_t>(length);
  }
}

template <class M>
fuzz::asio::awaitable<void> read_all(PipeReadHalf& half, Outcome<M>& out) {
  for (;;) {
    auto message = co_await read_message<M>(half);
    if (!message) {
      const IoError& e = message.error();
      if (e.kind == IoErrorKind::InvalidData && e.text() == "local message too large") {
        out.end = End::TooLarge;
      } else if (e.kind == IoErrorKind::InvalidData) {
        out.end = End::Undecodable;
      } else if (e.kind == IoErrorKind::UnexpectedEof) {
        out.end = End::CutShort;
      } else {
        std::fprintf(stderr, "unexpected pipe error: %s\n", e.text().c_str());
        std::abort();
      }
      co_return;
    }
    if (!*message) co_return;  // clean end
    out.messages.push_back(std::move(**message));
  }
}

template <class M>
void check(common::ByteView stream, std::size_t chunk) {
  auto pair = local_stream_pair(fuzz::runtime().get_executor());
  if (!pair) {
    std::fprintf(stderr, "no socket pair: %s\n", pair.error().text().c_str());
    std::abort();
  }
  auto [service_end, far_end] = std::move(*pair);
  // Held so that the reader can close the service's end once it stops: the sender's further
  // writes then fail instead of waiting for room.
  std::optional<std::pair<PipeReadHalf, PipeWriteHalf>> service{std::move(*service_end).split()};
  Outcome<M> got;
  fuzz::spawn(fuzz::send_in_chunks(*far_end, stream, chunk));
  fuzz::spawn([](auto& service, Outcome<M>& out) -> fuzz::asio::awaitable<void> {
    co_await read_all<M>(service->first, out);
    service.reset();
  }(service, got));
  fuzz::run_all();
  const Outcome<M> rules = expected<M>(stream);
  if (!(got == rules)) {
    std::fprintf(stderr, "frame reader: %zu messages, end %d; the rules: %zu messages, end %d\n", got.messages.size(),
                 static_cast<int>(got.end), rules.messages.size(), static_cast<int>(rules.end));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const common::ByteView stream(data + 1, size - 1);
  const std::size_t chunk = fuzz::chunk_size(data[0]);
  switch ((data[0] >> 4) & 3) {
    case 0: check<ServiceToAgent>(stream, chunk); break;
    case 1: check<AgentToService>(stream, chunk); break;
    case 2: check<ServiceToViewer>(stream, chunk); break;
    default: check<ViewerToService>(stream, chunk); break;
  }
  return 0;
}
