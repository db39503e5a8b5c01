// Envelope frames through a local stream, the pipe reader task and its channel, beside a raw
// Unix-socket write/read loop moving the same bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvel-core/ipc/frame.hpp"

using namespace orvel;
using core::ipc::AgentToService;

namespace {

namespace asio = boost::asio;

// About 32 MiB per iteration whatever the frame size.
std::size_t batch_for(std::size_t size) { return std::max<std::size_t>(8, (32u << 20) / size); }

AgentToService frame_of(std::size_t size) {
  common::SessionMessage::VideoFrame v;
  v.width = 1920;
  v.height = 1080;
  v.data.assign(size > 16 ? size - 16 : 1, 0x5A);
  return AgentToService{AgentToService::Session{common::SessionMessage(std::move(v))}};
}

void RawSocketLoop(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto frame = *core::ipc::encode_frame(frame_of(size));
  const std::size_t batch = batch_for(size);
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t i = 0; i < batch; ++i) {
        std::size_t done = 0;
        while (done < frame.size()) {
          auto n = ::write(fds[0], frame.data() + done, frame.size() - done);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
      }
    });
    std::size_t want = batch * frame.size(), got = 0;
    while (got < want) {
      auto n = ::read(fds[1], buffer.data(), std::min(buffer.size(), want - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    writer.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void PipeFrames(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto message = frame_of(size);
  const std::size_t frame_bytes = core::ipc::encode_frame(message)->size();
  const std::size_t batch = batch_for(size);
  asio::thread_pool pool(2);
  auto pair = core::ipc::local_stream_pair(pool.get_executor());
  auto [read_half, unused] = std::move(*pair->first).split();
  auto rx = core::ipc::spawn_pipe_reader<AgentToService>(std::move(read_half));
  auto& writer = *pair->second;
  for (auto _ : state) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < batch; ++i) {
        if (!co_await core::ipc::write_message(writer, message)) co_return;
      }
    }, asio::detached);
    for (std::size_t i = 0; i < batch; ++i) {
      auto m = rx.blocking_receive();
      if (!m) {
        state.SkipWithError("reader ended");
        break;
      }
      benchmark::DoNotOptimize(m);
    }
  }
  pair->second.reset();
  rx.close();
  pool.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * frame_bytes));
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}

}  // namespace

BENCHMARK(RawSocketLoop)->Arg(64)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(PipeFrames)->Arg(64)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK_MAIN();
