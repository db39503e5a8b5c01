#include "orvel-client/viewer/session.hpp"

#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "orvel-client/decoder/decoder.hpp"
#include "orvel-client/viewer/commands.hpp"
#include "orvel-client/audio/player.hpp"
#include "orvel-client/drive/worker.hpp"
#include "orvel-client/transfers/transfers.hpp"
#include "orvel-client/viewer/events.hpp"
#include "orvel-client/viewer/requests.hpp"
#include "orvel-core/async/notify.hpp"
#include "orvel-core/async/oneshot.hpp"
#include "orvel-core/files/names.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/pipe.hpp"

namespace orvel::client {

namespace asio = boost::asio;
namespace async = core::async;
namespace ipc = core::ipc;
using M = common::SessionMessage;
using ToService = ipc::ViewerToService;
using FromService = ipc::ServiceToViewer;
using viewer::AudioItem;
using viewer::DriveCommand;
using viewer::Requests;
using viewer::TransferItem;

namespace {

// Holders of a copy keep it open; the waiter sees it close once every holder has ended.
using Done = async::Sender<int>;

constexpr std::uint32_t kLibraryRequests = 0x80000000u;
constexpr std::string_view kListingTooLong = "The listing has more than 20000 entries.";
// How long a transfer may take to end once the session has ended.
constexpr auto kTransfersEndWait = std::chrono::seconds(5);

asio::awaitable<void> run_pipe_writer(async::Receiver<ToService> queue, ipc::PipeWriteHalf half, ipc::PipeCloser closer,
                                      std::chrono::milliseconds close_wait, Done done) {
  bool closing = false;
  try {
    for (;;) {
      auto message = co_await queue.receive();
      if (!message) break;
      const bool is_close = message->is<ToService::Close>();
      auto frame = ipc::encode_frame(*message);
      if (!frame) break;
      auto written = co_await ipc::write_frame(half.stream(), *frame);
      if (!written) break;
      if (is_close) {
        closing = true;
        break;
      }
    }
  } catch (...) {
  }
  queue.close();
  if (closing) {
    // The service ends the pipe once it has our Close; a service that does not is not waited
    // for without end.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, close_wait);
    done.reset();
    { const ipc::PipeWriteHalf released = std::move(half); }  // the reader alone keeps the pipe now
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    closer.close();
  }
}

// How long the shared folders are still served after a stop while the remote computer has not
// reported its drive gone: its unmount uploads what the user saved there.
constexpr std::chrono::seconds kDriveStopWait{30};

// The share as the host left it, on the session's strand. A stop lets the folders go only once
// the remote drive is gone (or the wait is over), and the session's end waits for that too.
struct DriveState {
  explicit DriveState(const asio::any_io_executor& ex) : timer(ex) {}
  std::optional<async::Sender<DriveCommand>> worker;  // none once the session has ended
  bool shared = false;    // the worker holds a share that no Stop has reached
  bool stopping = false;  // DriveStop sent; the worker still serves
  asio::steady_timer timer;
  async::Notifier settled;  // stopping has ended

  asio::awaitable<void> release() {
    stopping = false;
    shared = false;
    timer.cancel();
    settled.notify();
    if (worker) (void)co_await worker->send(DriveCommand(viewer::drive::Stop{}));
  }
};

asio::awaitable<void> release_after_wait(std::shared_ptr<DriveState> state) {
  state->timer.expires_after(kDriveStopWait);
  auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec && state->stopping) co_await state->release();
}

struct HostEnds {
  WriterSender writer;
  async::Sender<TransferItem> transfers;
  async::Sender<DriveCommand> drive;
  async::Sender<AudioItem> audio;
  std::shared_ptr<std::atomic<bool>> audio_enabled;
  std::shared_ptr<DriveState> drive_state;
  std::shared_ptr<Requests> requests;
};

// Sends DriveStop; the folders stay served until the remote drive is gone.
asio::awaitable<bool> stop_drive(HostEnds& ends) {
  ToService stop = ToService::Session{M::DriveStop{}};
  ends.requests->ask_drive(true);
  auto sent = co_await ends.writer.send(std::move(stop));
  if (!sent) co_return false;
  auto& state = *ends.drive_state;
  if (!state.shared) {
    auto queued = co_await ends.drive.send(DriveCommand(viewer::drive::Stop{}));
    co_return queued.has_value();
  }
  if (!state.stopping) {
    state.stopping = true;
    asio::co_spawn(co_await asio::this_coro::executor, release_after_wait(ends.drive_state), asio::detached);
  }
  co_return true;
}

// Before the session's Close: a shared drive is stopped and waited for, so that its last
// uploads still find the folders.
asio::awaitable<void> settle_drive(HostEnds& ends) {
  auto& state = *ends.drive_state;
  if (state.shared && !state.stopping) {
    const bool stopped = co_await stop_drive(ends);
    if (!stopped) co_return;
  }
  while (state.stopping) (void)co_await state.settled.wait_within(std::chrono::milliseconds(500));
}

// False once a hand-over failed: its receiving side has gone (or this task was cancelled).
asio::awaitable<bool> carry_out(viewer::HostAction action, HostEnds& ends) {
  namespace act = viewer::action;
  if (auto* send = std::get_if<act::Send>(&action)) {
    if (send->message.is<ToService::Close>()) co_await settle_drive(ends);
    if (auto* session = send->message.get_if<ToService::Session>()) {
      // The host's own request numbers; the library's are noted by the transfers task.
      if (auto* list = session->message.get_if<M::FsList>(); list && list->request < kLibraryRequests)
        ends.requests->ask(Requests::Kind::Listing, list->request);
      if (auto* mkdir = session->message.get_if<M::FsMkdir>(); mkdir && mkdir->request < kLibraryRequests)
        ends.requests->ask(Requests::Kind::Done, mkdir->request);
    }
    auto sent = co_await ends.writer.send(std::move(send->message));
    co_return sent.has_value();
  }
  if (auto* transfer = std::get_if<act::Transfer>(&action)) {
    TransferItem item(std::move(transfer->command));
    auto sent = co_await ends.transfers.send(std::move(item));
    co_return sent.has_value();
  }
  if (auto* audio = std::get_if<act::Audio>(&action)) {
    ends.audio_enabled->store(audio->enabled);
    ToService message = ToService::Session{M::Audio{audio->enabled}};
    auto sent = co_await ends.writer.send(std::move(message));
    co_return sent.has_value();
  }
  auto& drive = std::get<act::Drive>(action);
  if (std::holds_alternative<viewer::drive::Stop>(drive.command)) {
    const bool stopped = co_await stop_drive(ends);
    co_return stopped;
  }
  bool writable = false;
  if (auto* share = std::get_if<viewer::drive::Share>(&drive.command)) writable = share->writable;
  auto queued = co_await ends.drive.send(std::move(drive.command));
  if (!queued) co_return false;
  // The new share takes the place of one that was being stopped.
  ends.drive_state->shared = true;
  if (ends.drive_state->stopping) {
    ends.drive_state->stopping = false;
    ends.drive_state->timer.cancel();
    ends.drive_state->settled.notify();
  }
  ToService start = ToService::Session{M::DriveShare{writable}};
  ends.requests->ask_drive(false);
  auto sent = co_await ends.writer.send(std::move(start));
  co_return sent.has_value();
}

asio::awaitable<void> run_host_commands(CommandReceiver commands, HostEnds ends, [[maybe_unused]] Done done) {
  try {
    for (;;) {
      auto text = co_await commands.receive();
      if (!text) {
        if (text.error() == async::RecvError::Closed) {
          co_await settle_drive(ends);
          ToService close = ToService::Close{};
          co_await ends.writer.send(std::move(close));
        }
        break;
      }
      auto command = viewer::deserialize_command(*text);
      if (!command) continue;
      if (std::holds_alternative<viewer::command::Settings>(*command) && !hevc_probe_done()) {
        // The probe blocks while it opens a decoder: waited for here, not on a runtime thread.
        auto [probed, probe_done] = async::oneshot<bool>();
        std::thread([probed = std::move(probed)]() mutable { probed.send(hevc_decoder_available()); }).detach();
        co_await probe_done.receive();
      }
      auto action = viewer::command_to_action(std::move(*command));
      if (!action) continue;
      const bool carried = co_await carry_out(std::move(*action), ends);
      if (!carried) break;
    }
  } catch (...) {
    // Cancelled while not waiting, or failed: the task ends either way.
  }
  commands.close();
}

asio::awaitable<void> run_transfers_task(async::Receiver<TransferItem> items, WriterSender writer, Callbacks callbacks,
                                         std::shared_ptr<Requests> requests, [[maybe_unused]] Done done) {
  try {
    co_await viewer::run_transfers(std::move(items), std::move(writer), std::move(callbacks), std::move(requests));
  } catch (...) {
  }
}

void start_video_thread(VideoReceiver packets, Callbacks callbacks, WriterSender writer,
                        std::shared_ptr<std::atomic<int>> live) {
  live->fetch_add(1);
  try {
    std::thread([packets = std::move(packets), callbacks = std::move(callbacks), writer = std::move(writer),
                 live]() mutable {
      try {
        run_video_decoder(std::move(packets), std::move(callbacks), std::move(writer));
      } catch (...) {
        // The thread ends with its queue, and the monitor's next frame ends the session.
      }
      live->fetch_sub(1);
    }).detach();
  } catch (...) {
    live->fetch_sub(1);
    throw;
  }
}

// An event written as text; empty when it could not be written.
void deliver_text(HostCallbacks& callbacks, const std::string& text) {
  if (!text.empty()) deliver_message(callbacks, text);
}

// Before a frame is decoded whole: a listing costs far more memory decoded than on the wire, so
// one that nobody waits for is dropped unread, and one longer than any the remote side makes is
// refused unread.
struct ListingHead {
  std::uint32_t request = 0;
  std::string path;
  std::uint64_t entries = 0;
};
std::optional<ListingHead> listing_head(common::ByteView body) {
  constexpr std::uint32_t kSessionEnvelope = 4;  // ServiceToViewer::Session
  constexpr std::uint32_t kFsListing = 25;
  static_assert(std::is_same_v<std::variant_alternative_t<kSessionEnvelope, FromService::Value>, FromService::Session>);
  static_assert(std::is_same_v<std::variant_alternative_t<kFsListing, M::Value>, M::FsListing>);
  common::Reader r(body);
  auto envelope = r.u32();
  if (!envelope || *envelope != kSessionEnvelope) return std::nullopt;
  auto variant = r.u32();
  if (!variant || *variant != kFsListing) return std::nullopt;
  auto request = r.u32();
  if (!request) return std::nullopt;
  auto path = r.string();
  if (!path) return std::nullopt;
  auto entries = r.count();
  if (!entries) return std::nullopt;
  return ListingHead{*request, std::move(*path), *entries};
}

class Session {
 public:
  Session(Callbacks callbacks, ViewerConfig config) : callbacks_(std::move(callbacks)), config_(config) {}

  asio::awaitable<void> run(std::string pipe_name, CommandReceiver commands);
  // Once per session, whatever ended it.
  void deliver_closed() {
    if (closed_delivered_) return;
    closed_delivered_ = true;
    deliver_event(*callbacks_, events::closed(close_reason_));
  }

 private:
  asio::awaitable<void> serve(ipc::PipeReadHalf& read_half);
  // False when the session ends.
  asio::awaitable<bool> handle(FromService message);
  asio::awaitable<bool> dispatch(M message);
  asio::awaitable<bool> route_video(M::VideoFrame frame);
  template <class T>
  asio::awaitable<bool> hand_over(async::Sender<T>& to, T item) {
    auto sent = co_await to.send(std::move(item));
    co_return sent.has_value();
  }
  void remove_monitors_except(const std::vector<std::uint32_t>& ids);

  Callbacks callbacks_;
  ViewerConfig config_;
  WriterSender writer_;
  async::Sender<TransferItem> transfers_;
  viewer::AudioPlayer audio_;
  async::Sender<DriveCommand> drive_;
  std::shared_ptr<DriveState> drive_state_;
  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
  std::map<std::uint32_t, VideoSender> monitors_;
  std::shared_ptr<std::atomic<int>> live_video_ = std::make_shared<std::atomic<int>>(0);
  static constexpr std::size_t kMaxRefusedMonitors = 256;
  std::set<std::uint32_t> refused_monitors_;  // told to the host already
  std::optional<common::CloseReason> close_reason_;
  bool closed_delivered_ = false;
};

asio::awaitable<void> Session::run(std::string pipe_name, CommandReceiver commands) {
  ipc::ConnectOptions options;
  auto pipe = co_await ipc::connect_local_pipe(std::move(pipe_name), std::move(options));
  if (!pipe) {
    commands.close();
    const auto& error = pipe.error();
    const std::string why = error.os_code != 0 ? core::files::os_error_text(error.os_code) : error.text();
    deliver_event(*callbacks_, events::failed("cannot reach the Vantorelle service: " + why));
    deliver_closed();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  const ipc::PipeCloser closer = (*pipe)->closer();
  auto [read_half, write_half] = std::move(**pipe).split();
  auto [done_tx, done_rx] = async::channel<int>(1);

  auto [writer_tx, writer_rx] = async::channel<ToService>(kWriterQueue);
  writer_ = std::move(writer_tx);
  asio::co_spawn(ex, run_pipe_writer(std::move(writer_rx), std::move(write_half), closer, config_.close_wait, done_tx),
                 asio::detached);

  asio::cancellation_signal stop_transfers, stop_commands;
  auto [transfers_tx, transfers_rx] = async::channel<TransferItem>(viewer::kTransfersQueue);
  transfers_ = std::move(transfers_tx);
  asio::co_spawn(ex, run_transfers_task(std::move(transfers_rx), writer_, callbacks_, requests_, done_tx),
                 asio::bind_cancellation_slot(stop_transfers.slot(), asio::detached));

  audio_ = viewer::start_audio_player();
  drive_ = viewer::start_drive_worker(writer_);
  drive_state_ = std::make_shared<DriveState>(ex);
  drive_state_->worker = drive_;

  HostEnds ends{writer_, transfers_, drive_, audio_.packets, audio_.enabled, drive_state_, requests_};
  asio::co_spawn(ex, run_host_commands(std::move(commands), std::move(ends), done_tx),
                 asio::bind_cancellation_slot(stop_commands.slot(), asio::detached));
  done_tx.reset();

  try {
    co_await serve(read_half);
  } catch (...) {
    // Whatever failed (memory too), the session ends as at the end of its pipe.
  }

  stop_commands.emit(asio::cancellation_type::terminal);
  audio_.enabled->store(false);
  (void)audio_.packets.try_send(AudioItem(viewer::AudioStop{}));
  transfers_.reset();
  writer_.reset();
  monitors_.clear();
  drive_.reset();
  drive_state_->worker.reset();
  drive_state_->stopping = false;
  drive_state_->timer.cancel();
  drive_state_->settled.notify();
  // The transfers task learns of the end from its closed queue, so that a transfer still running
  // ends with its event and leaves no partial file; one held up in a file operation is stopped.
  // Then every task that holds a writer end has ended, and the writer with them; the video
  // threads have delivered their last frames.
  auto ended = co_await done_rx.receive_within(kTransfersEndWait);
  if (!ended && ended.error() == async::RecvError::TimedOut) {
    stop_transfers.emit(asio::cancellation_type::terminal);
    co_await done_rx.receive();
  }
  deliver_closed();
}

asio::awaitable<void> Session::serve(ipc::PipeReadHalf& read_half) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto body = co_await ipc::read_frame_view(read_half.stream());
    if (!body || !*body) break;
    std::optional<FromService> message;
    bool unasked = false;
    if (auto head = listing_head(**body)) {
      unasked = !requests_->waits_for(Requests::Kind::Listing, head->request);
      if (!unasked && head->entries > viewer::kMaxListingEntries) {
        M::FsListing refused{head->request, std::move(head->path), {}, std::string(kListingTooLong)};
        message = FromService(FromService::Session{M(std::move(refused))});
      }
    }
    if (!unasked) {
      if (!message) {
        common::Reader r(**body);
        auto decoded = ipc::read_envelope<FromService>(r);
        if (!decoded) break;
        message = std::move(*decoded);
      }
      const bool go_on = co_await handle(std::move(*message));
      if (!go_on) break;
    }
    // Reads that find their frame buffered never suspend: step aside, so that the host's
    // commands and the writer, which share this strand, are not held up behind the video.
    co_await asio::post(ex, asio::use_awaitable);
  }
}

asio::awaitable<bool> Session::handle(FromService message) {
  auto& cb = *callbacks_;
  if (auto* m = message.get_if<FromService::Offer>()) {
    deliver_event(cb, events::offer(m->locked_out_secs));
  } else if (auto* m = message.get_if<FromService::Established>()) {
    deliver_event(cb, events::established(m->mode));
  } else if (auto* m = message.get_if<FromService::Rejected>()) {
    deliver_event(cb, events::rejected_event(m->reason));
  } else if (auto* m = message.get_if<FromService::Failed>()) {
    deliver_event(cb, events::failed(m->text));
  } else if (auto* m = message.get_if<FromService::Closed>()) {
    close_reason_ = m->reason;
    co_return false;
  } else if (auto* m = message.get_if<FromService::Path>()) {
    deliver_event(cb, events::path(m->direct));
  } else if (auto* s = std::get_if<FromService::Session>(&message.value)) {
    const bool go_on = co_await dispatch(std::move(s->message));
    co_return go_on;
  }
  co_return true;
}

void Session::remove_monitors_except(const std::vector<std::uint32_t>& ids) {
  std::erase_if(monitors_, [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
}

asio::awaitable<bool> Session::dispatch(M message) {
  auto& cb = *callbacks_;
  if (auto* m = message.get_if<M::VideoFrame>()) {
    const bool routed = co_await route_video(std::move(*m));
    co_return routed;
  }
  if (auto* m = message.get_if<M::Monitors>()) {
    std::vector<std::uint32_t> ids;
    for (const auto& info : m->monitors) ids.push_back(info.id);
    remove_monitors_except(ids);
    deliver_text(cb, events::monitors_text(*m));
  } else if (auto* m = message.get_if<M::MonitorLayout>()) {
    std::vector<std::uint32_t> ids;
    for (const auto& rect : m->monitors) ids.push_back(rect.id);
    remove_monitors_except(ids);
    deliver_text(cb, events::monitor_layout_text(*m));
  } else if (auto* m = message.get_if<M::Clipboard>()) {
    // Beyond what any sender sends: dropped.
    if (m->text.size() <= viewer::kMaxClipboardBytes) deliver_event(cb, events::clipboard(*m));
  } else if (auto* m = message.get_if<M::Cursor>()) {
    // A shape whose pixels do not fill it would have the host read past them: dropped.
    const bool whole = !m->shape || m->shape->bgra.size() == std::uint64_t{m->shape->width} * m->shape->height * 4;
    if (whole) deliver_event(cb, events::cursor(*m));
  } else if (auto* m = message.get_if<M::AudioPacket>()) {
    if (audio_.enabled->load()) {
      auto sent = audio_.packets.try_send(AudioItem(std::move(m->data)));
      if (!sent && sent.error() == async::SendError::Closed) audio_.enabled->store(false);
    }
  } else if (auto* m = message.get_if<M::FsListing>()) {
    // Only an answer that is waited for goes on.
    if (!requests_->answer(Requests::Kind::Listing, m->request)) co_return true;
    if (m->request < kLibraryRequests) {
      deliver_text(cb, events::fs_listing_text(*m));
    } else {
      TransferItem item(std::move(message));
      const bool handed = co_await hand_over(transfers_, std::move(item));
      co_return handed;
    }
  } else if (auto* m = message.get_if<M::FsDone>()) {
    if (!requests_->answer(Requests::Kind::Done, m->request)) co_return true;
    if (m->request < kLibraryRequests) {
      deliver_event(cb, events::fs_done(*m));
    } else {
      TransferItem item(std::move(message));
      const bool handed = co_await hand_over(transfers_, std::move(item));
      co_return handed;
    }
  } else if (message.is<M::FileStart>() || message.is<M::FileData>() || message.is<M::FileEnd>() ||
             message.is<M::FileDone>() || message.is<M::FileCancel>()) {
    TransferItem item(std::move(message));
    const bool handed = co_await hand_over(transfers_, std::move(item));
    co_return handed;
  } else if (auto* m = message.get_if<M::DriveStatus>()) {
    const bool gone = !m->drive && !m->error;
    if (!requests_->answer_drive(gone, m->error.has_value())) co_return true;
    deliver_event(cb, events::drive(*m));
    // The remote drive is gone: a stop that waited for it lets the folders go.
    if (gone && drive_state_->stopping) co_await drive_state_->release();
  } else if (auto* m = message.get_if<M::DriveRequest>()) {
    DriveCommand request = viewer::drive::Request{m->request, std::move(m->op)};
    const bool handed = co_await hand_over(drive_, std::move(request));
    co_return handed;
  }
  co_return true;
}

asio::awaitable<bool> Session::route_video(M::VideoFrame frame) {
  auto it = monitors_.find(frame.monitor);
  if (it == monitors_.end()) {
    if (live_video_->load() >= kMaxVideoThreads) {
      // Its frames are dropped; the host hears of it once per monitor (the memory of which is
      // bounded: a peer may name any number of monitors).
      if (refused_monitors_.size() >= kMaxRefusedMonitors) refused_monitors_.clear();
      if (refused_monitors_.insert(frame.monitor).second)
        deliver_event(*callbacks_, events::video_error(fmt::format("monitor {} is not shown: at most {} monitors are decoded",
                                                                   frame.monitor, kMaxVideoThreads)));
      co_return true;
    }
    auto [tx, rx] = async::channel<VideoPacket>(kVideoQueue);
    try {
      start_video_thread(std::move(rx), callbacks_, writer_, live_video_);
    } catch (...) {
      co_return false;  // no thread for it: the session ends, the process goes on
    }
    it = monitors_.emplace(frame.monitor, std::move(tx)).first;
  }
  VideoPacket packet{std::move(frame.data), frame.monitor, frame.width, frame.height,
                     static_cast<std::uint8_t>(frame.codec), frame.keyframe};
  const bool handed = co_await hand_over(it->second, std::move(packet));
  co_return handed;
}

}  // namespace

asio::awaitable<void> run_viewer(std::string pipe_name, Callbacks callbacks, CommandReceiver commands,
                                 ViewerConfig config) {
  Session session(std::move(callbacks), config);
  try {
    co_await session.run(std::move(pipe_name), std::move(commands));
  } catch (...) {
    // Nothing escapes a session, and the host still learns that it has ended.
    try {
      session.deliver_closed();
    } catch (...) {
    }
  }
}

}  // namespace orvel::client
