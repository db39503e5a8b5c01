#include "orvel-core/net/socket_tuning.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace orvel::core::net {
namespace {

using std::chrono::microseconds;

TEST(ReceiveBuffer, FollowsTheRoundTripBetweenTheFloorAndAutotuning) {
  struct Case {
    microseconds rtt;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {microseconds(0), std::nullopt},             // not measured
      {microseconds(30), int(kMinReceiveBuffer)},  // loopback
      {microseconds(1000), 268'435},               // a LAN: 256 MiB/s at 1 ms
      {microseconds(10'000), 2'684'354},
      {microseconds(16'384), std::nullopt},  // 4 MiB: autotuning's ground
      {microseconds(80'000), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(receive_buffer_for_rtt(c.rtt), c.expected) << c.rtt.count() << " us";
}

int listening_socket(sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ADD_FAILURE() << "cannot listen on loopback";
  return fd;
}

int receive_buffer(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

// Both ends know their round trip once connected, the accepting end included. On loopback that
// gives the floor unless the machine is slow enough to stretch the handshake, so the expectation
// follows the measured round trip (the kernel reports twice the size it was given).
TEST(ReceiveBuffer, BothEndsOfAConnectionAreSizedFromTheirRoundTrip) {
  sockaddr_in address;
  int listener = listening_socket(address);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  for (int fd : {client, server}) {
    auto expected = receive_buffer_for_rtt(measured_rtt(fd));
    ASSERT_TRUE(expected) << "loopback round trip of " << measured_rtt(fd).count() << " us";
    tune_session_socket(fd);
    EXPECT_EQ(receive_buffer(fd), 2 * *expected);
  }
  for (int fd : {client, server, listener}) ::close(fd);
}

// A reader that has stopped: once its window is full, what the writer may still hand the kernel
// is the unsent limit and one segment, not a send buffer's worth (a slow link's backlog).
TEST(UnsentData, AWriterToAStoppedReaderIsHeldNearTheLimit) {
  sockaddr_in address;
  int listener = listening_socket(address);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  tune_session_socket(client);
  int big = 4 << 20;
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  const std::vector<char> chunk(256 * 1024, 'x');
  // Writes until the kernel takes nothing more; the reader's window closes on the way.
  for (int quiet = 0; quiet < 50;) {
    if (::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      quiet = 0;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    ++quiet;
    ::usleep(2000);
  }
  int unsent = 0;
  ASSERT_EQ(::ioctl(client, SIOCOUTQNSD, &unsent), 0);
  EXPECT_LE(unsent, kUnsentLimit + 64 * 1024);
  for (int fd : {client, server, listener}) ::close(fd);
}

}  // namespace
}  // namespace orvel::core::net
