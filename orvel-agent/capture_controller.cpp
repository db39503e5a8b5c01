// The capture controller: how many workers run and which display each captures.
#include <exception>
#include <thread>

#include "orvel-agent/capture.hpp"

namespace orvel::agent {

using common::SessionMessage;
using Clock = std::chrono::steady_clock;

// Keeps the order of enumeration and leaves out positions, which travel in the separate
// MonitorLayout message.
std::vector<common::MonitorInfo> to_monitor_infos(const std::vector<DisplayOutput>& displays) {
  std::vector<common::MonitorInfo> infos;
  infos.reserve(displays.size());
  for (const auto& d : displays) infos.push_back({d.id, d.name, d.width, d.height, d.primary});
  return infos;
}

namespace {

// Works in one of two modes. Without all_ids, one worker runs with no fixed display and follows
// SelectDisplay; with all_ids, each enumerated display has a worker bound to it.
struct Controller {
  Controller(Outbound out, std::shared_ptr<DisplayMap> map, std::shared_ptr<const CaptureConfig> cfg)
      : outbound(std::move(out)), displays(std::move(map)), config(std::move(cfg)) {}

  Outbound outbound;
  std::shared_ptr<DisplayMap> displays;
  std::shared_ptr<const CaptureConfig> config;
  // Handed to every worker, so those started later still count from the same moment.
  Clock::time_point start = Clock::now();
  struct Running {
    CaptureSender commands;
    std::shared_ptr<WorkerGate> gate;
  };
  std::vector<Running> workers;
  std::optional<std::vector<std::uint32_t>> all_ids;
  // The latest settings received, replayed to each new worker, which would otherwise miss what was
  // sent before it existed.
  std::optional<capture_command::Settings> settings;

  // `select` is queued before the worker starts, so that its first look already takes that display.
  Running spawn_worker(std::optional<std::uint32_t> fixed,
                       std::optional<capture_command::SelectDisplay> select = std::nullopt) {
    auto [tx, rx] = capture_channel();
    if (settings) (void)tx.try_send(*settings);
    if (select) (void)tx.try_send(*select);
    auto gate = std::make_shared<WorkerGate>();
    try {
      // Nobody joins the thread. It holds its own shared pointers, so gate, map and config stay
      // alive even if the controller ends first.
      std::thread(run_capture_worker, std::move(rx), outbound, displays, gate, fixed, start, config).detach();
    } catch (const std::exception&) {
      fatal("failed to spawn thread");
    }
    return Running{std::move(tx), std::move(gate)};
  }

  void forward(const CaptureCommand& command) {
    // Each worker gets its own copy; a send to a worker that has already ended is ignored.
    for (auto& w : workers) (void)w.commands.try_send(CaptureCommand(command));
  }

  // Does not wait for the threads to exit. Taking each gate's lock waits out a report in progress,
  // and the flag silences later ones, so the caller can then clear the rectangles and start
  // successors.
  void stop_workers() {
    forward(capture_command::Stop{});
    for (auto& w : workers) {
      std::lock_guard lock(w.gate->mutex);
      w.gate->stopped = true;
    }
    workers.clear();
  }

  void clear_rects() {
    std::lock_guard lock(displays->mutex);
    displays->rects.clear();
  }

  std::optional<std::vector<std::uint32_t>> start_all_display_workers() {
    // Enumerates before stopping anything, so a failure or an empty list leaves the running
    // workers untouched.
    auto found = config->backend.enumerate();
    if (!found || found->empty()) return std::nullopt;
    stop_workers();
    clear_rects();
    // `current` stays 0 when no display is marked primary.
    common::session::Monitors monitors{to_monitor_infos(*found), 0};
    for (const auto& d : *found) {
      if (d.primary) {
        monitors.current = d.id;
        break;
      }
    }
    common::session::MonitorLayout layout;
    for (const auto& d : *found) layout.monitors.push_back({d.id, d.x, d.y, d.width, d.height});
    // A closed queue means the agent is ending; the loop notices before its next wait.
    if (send_waiting(outbound, SessionMessage(std::move(monitors)))) {
      (void)send_waiting(outbound, SessionMessage(std::move(layout)));
    }
    std::vector<std::uint32_t> ids;
    for (const auto& d : *found) {
      // Workers start only after the list and layout were sent, so their own messages come behind
      // both.
      workers.push_back(spawn_worker(d.id));
      ids.push_back(d.id);
    }
    return ids;
  }

  // False when the controller ends.
  bool handle(CaptureCommand& command) {
    if (auto* select = std::get_if<capture_command::SelectDisplay>(&command)) {
      // Leaving all-displays mode replaces the workers: with displays 0, 1 and 2 running,
      // SelectDisplay 1 stops all three and starts one with that choice queued. In single mode the
      // running worker is simply told.
      if (all_ids) {
        stop_workers();
        all_ids.reset();
        clear_rects();
        workers.push_back(spawn_worker(std::nullopt, *select));
      } else {
        forward(*select);
      }
    } else if (std::holds_alternative<capture_command::AllDisplays>(command)) {
      // A repeated AllDisplays changes nothing. If enumeration fails, all_ids stays empty and
      // single mode goes on.
      if (!all_ids) {
        if (auto ids = start_all_display_workers()) all_ids = std::move(ids);
      }
    } else if (std::holds_alternative<capture_command::KeyFrame>(command)) {
      forward(command);
    } else if (auto* s = std::get_if<capture_command::Settings>(&command)) {
      settings = *s;
      forward(command);
    } else {
      return false;
    }
    return true;
  }

  void check_displays() {
    if (!all_ids) return;
    auto found = config->backend.enumerate();
    if (!found || found->empty()) return;
    std::vector<std::uint32_t> ids;
    for (const auto& d : *found) ids.push_back(d.id);
    // Ids are compared in order: going from 0, 1 to 0, 1, 2 restarts every worker, and so does a
    // changed order.
    if (ids == *all_ids) return;
    // Should the second look inside find nothing, the running workers and the old list stay,
    // so the next check tries again and SelectDisplay still leaves all-displays mode.
    if (auto fresh = start_all_display_workers()) all_ids = std::move(fresh);
  }
};

}  // namespace

void run_capture_controller(CaptureReceiver commands, Outbound outbound, std::shared_ptr<DisplayMap> displays,
                            std::shared_ptr<const CaptureConfig> config) {
  Controller c(std::move(outbound), std::move(displays), std::move(config));
  c.workers.push_back(c.spawn_worker(std::nullopt));
  while (!c.outbound.is_closed()) {
    // The display check runs on a timeout, that is, after a full interval without a command.
    auto command = commands.blocking_receive_within(c.config->check_interval);
    if (command) {
      if (!c.handle(*command)) break;
    } else if (command.error() == core::async::RecvError::Closed) {
      break;  // the session dropped its sender
    } else if (command.error() == core::async::RecvError::TimedOut) {
      c.check_displays();
    }
  }
  // Every way out of the loop comes through here, so no worker is left running unstopped.
  c.stop_workers();
}

}  // namespace orvel::agent
