// Envelope frames through a local stream, the pipe reader task and its channel, beside a raw
// Unix-socket write/read loop moving the same bytes with the same read buffering.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "orvel-core/ipc/frame.hpp"

using namespace orvel;
using core::ipc::AgentToService;

namespace {

namespace asio = boost::asio;

// The pipe reader's read-ahead (orvel-core/ipc/stream_impl.hpp): frames that fit are read in
// pieces of this size, larger frame bodies straight into a buffer of their own.
constexpr std::size_t kReadAhead = 256 * 1024;

// Bytes per second of the raw loop by frame size, for the pipe runs' ratio.
std::map<std::size_t, double> raw_rate;

// About 8 MiB per iteration whatever the frame size.
std::size_t batch_for(std::size_t size) { return std::max<std::size_t>(4, (8u << 20) / size); }

// The pipes' 1 MiB each way, on the raw sockets too.
void set_buffers(int fd) {
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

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
  set_buffers(fds[0]);
  set_buffers(fds[1]);
  std::vector<std::uint8_t> buffer(std::max(kReadAhead, frame.size()));
  const auto began = std::chrono::steady_clock::now();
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
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  raw_rate[size] = static_cast<double>(state.iterations() * batch * frame.size()) / secs;
}

// One thread writes frames, the other runs the reader task and a consumer coroutine, as the
// service's session task takes envelopes from its pipe reader. With `encode` the writer encodes
// every message (write_message); without, both loops write the same ready bytes.
void pipe_frames(benchmark::State& state, bool encode) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto message = frame_of(size);
  const auto frame = *core::ipc::encode_frame(message);
  const std::size_t frame_bytes = frame.size();
  const std::size_t batch = batch_for(size);
  asio::io_context writer_io, reader_io;
  auto pair = core::ipc::local_stream_pair(reader_io.get_executor(), writer_io.get_executor());
  auto [read_half, unused] = std::move(*pair->first).split();
  auto rx = core::ipc::spawn_pipe_reader<AgentToService>(std::move(read_half));
  auto writer = std::move(pair->second);
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    asio::co_spawn(writer_io, [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < batch; ++i) {
        auto r = encode ? co_await core::ipc::write_message(*writer, message)
                        : co_await core::ipc::write_frame(*writer, frame);
        if (!r) co_return;
      }
    }, asio::detached);
    std::thread writer_thread([&] {
      writer_io.restart();
      writer_io.run();
    });
    bool ok = true;
    asio::co_spawn(reader_io, [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < batch && ok; ++i) {
        auto m = co_await rx.receive();
        ok = m.has_value();
        benchmark::DoNotOptimize(m);
      }
      reader_io.stop();  // the reader task stays suspended for the next batch
    }, asio::detached);
    reader_io.restart();
    reader_io.run();
    writer_thread.join();
    if (!ok) state.SkipWithError("reader ended");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  writer.reset();
  rx.close();
  reader_io.restart();
  reader_io.run_for(std::chrono::milliseconds(100));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * frame_bytes));
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
  if (auto raw = raw_rate.find(size); raw != raw_rate.end()) {
    state.counters["ratio_to_raw"] = static_cast<double>(state.iterations() * batch * frame_bytes) / secs / raw->second;
  }
}

void PipeFrames(benchmark::State& state) { pipe_frames(state, false); }
void PipeFramesEncoding(benchmark::State& state) { pipe_frames(state, true); }

}  // namespace

BENCHMARK(RawSocketLoop)->Arg(64)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(PipeFrames)->Arg(64)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(PipeFramesEncoding)->Arg(64)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK_MAIN();
