// One io_context on a thread of its own, for the in-process test server and proxy.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace orvel::testserver {

class Runner {
 public:
  Runner() = default;
  ~Runner() { stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void start() {
    if (thread_.joinable()) return;
    context_ = std::make_unique<boost::asio::io_context>(1);
    guard_.emplace(context_->get_executor());
    thread_ = std::thread([ctx = context_.get()] { ctx->run(); });
  }

  // Runs `fn` on the loop thread and waits for it (at once when already on that thread).
  template <class F>
  auto call(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (std::this_thread::get_id() == thread_.get_id()) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    boost::asio::post(*context_, [&task] { task(); });
    return future.get();
  }

  // Stops the loop, joins the thread and destroys what was still pending on it.
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    context_->stop();
    thread_.join();
    context_.reset();
  }

  bool running() const { return thread_.joinable(); }
  boost::asio::io_context& context() { return *context_; }

 private:
  std::unique_ptr<boost::asio::io_context> context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace orvel::testserver
