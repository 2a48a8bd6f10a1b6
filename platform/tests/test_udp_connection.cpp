#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include "cannot_run.h"
#include <linux/udp.h>
#include <netdb.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/udp_connection.h"
#include "support/net_support.h"

namespace tvx::platform {
namespace {

using testing::enter_private_network;
using testing::make_thread_queue;
using testing::sh;
using testing::sh_output;
using testing::Waiter;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A plain socket on the other end of the flow.
class Peer {
 public:
  explicit Peer(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(s).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(s).sin6_port);
  }
  ~Peer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // Room for a long burst (needs root past the system's limit).
  bool enlarge_buffer(int bytes) {
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
  }
  std::uint16_t last_sender_port() const {
    return ntohs(reinterpret_cast<const sockaddr_in&>(from_).sin_port);
  }

  // The next datagram and who sent it; nullopt after the guard time.
  std::optional<std::string> receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::nullopt;
    char buf[65536];
    socklen_t len = sizeof from_;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    if (n < 0) return std::nullopt;
    from_len_ = len;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Sends to whoever sent the last datagram.
  void reply(const std::string& s) {
    ASSERT_EQ(::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&from_), from_len_),
              static_cast<ssize_t>(s.size()));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  sockaddr_storage from_{};
  socklen_t from_len_ = 0;
};

struct Received {
  std::optional<Bytes> content;
  std::optional<Error> error;
  bool on_queue = false;
};

// Collects what a connection reports, from the queue's thread.
class Recorder {
 public:
  Recorder(std::shared_ptr<UdpConnection> c, std::shared_ptr<Queue> q) : conn_(std::move(c)), queue_(std::move(q)) {
    conn_->set_state_handler([this](ConnectionState s) {
      waiter_.update([&] { states_.push_back(s); });
    });
  }
  // Every callback was posted by the time cancel() returns: one more task
  // behind them is the last to touch this recorder.
  ~Recorder() {
    conn_->set_state_handler({});
    conn_->cancel();
    Waiter drained;
    bool done = false;
    queue_->async([&] { drained.update([&] { done = true; }); });
    drained.wait([&] { return done; });
  }
  void receive() {
    conn_->receive_message([this](std::optional<Bytes> content, std::optional<Error> error) {
      const bool on_queue = queue_->is_current();
      waiter_.update([&] { received_.push_back({std::move(content), std::move(error), on_queue}); });
    });
  }
  void send(const std::string& s) {
    conn_->send(bytes(s), [this](std::optional<Error> error) {
      const bool on_queue = queue_->is_current();
      waiter_.update([&] {
        sent_.push_back(error);
        sends_on_queue_ = sends_on_queue_ && on_queue;
      });
    });
  }
  bool wait_state(ConnectionState s) {
    return waiter_.wait([&] { return !states_.empty() && states_.back() == s; });
  }
  bool wait_received(size_t n) {
    return waiter_.wait([&] { return received_.size() >= n; });
  }
  bool wait_sent(size_t n) {
    return waiter_.wait([&] { return sent_.size() >= n; });
  }
  std::vector<ConnectionState> states() {
    std::lock_guard lock(waiter_.mutex());
    return states_;
  }
  std::vector<Received> received() {
    std::lock_guard lock(waiter_.mutex());
    return received_;
  }
  std::vector<std::optional<Error>> sent() {
    std::lock_guard lock(waiter_.mutex());
    return sent_;
  }
  bool sends_on_queue() {
    std::lock_guard lock(waiter_.mutex());
    return sends_on_queue_;
  }

 private:
  std::shared_ptr<UdpConnection> conn_;
  std::shared_ptr<Queue> queue_;
  Waiter waiter_;
  std::vector<ConnectionState> states_;
  std::vector<Received> received_;
  std::vector<std::optional<Error>> sent_;
  bool sends_on_queue_ = true;
};

// A queue that holds every task until the test runs them, so the order of
// deliveries and a cancel can be arranged exactly. Safe from any thread.
class HeldQueue : public Queue {
 public:
  void async(Task task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  std::shared_ptr<Scheduled> after(std::chrono::nanoseconds, Task) override { return nullptr; }
  std::shared_ptr<Scheduled> repeating(std::chrono::nanoseconds, std::chrono::nanoseconds, std::chrono::nanoseconds,
                                       Task) override {
    return nullptr;
  }
  std::uint64_t now_ns() const override { return 0; }
  bool is_current() const override { return running_; }
  size_t size() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }
  void run_all() {
    for (;;) {
      Task t;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        t = std::move(tasks_.front());
        tasks_.pop_front();
      }
      running_ = true;
      t();
      running_ = false;
    }
  }
  // Waits until at least n tasks are held.
  bool wait_size(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (size() >= n) return true;
      ::usleep(10000);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::deque<Task> tasks_;
  bool running_ = false;
};

// A started connection whose first datagram ("hello") the peer has received,
// so the peer knows where to reply.
struct HelloFlow {
  Peer peer;
  std::shared_ptr<Queue> queue = make_thread_queue();
  std::shared_ptr<UdpConnection> conn = system_udp_connector()("127.0.0.1", peer.port());
  Recorder rec{conn, queue};

  bool said_hello() {
    if (!peer.ok()) return false;
    conn->start(queue);
    rec.send("hello");
    return peer.receive().has_value();
  }
};

// A started, ready connection whose peer has room for a burst of datagrams.
struct ReadyFlow {
  Peer peer;
  std::shared_ptr<Queue> queue = make_thread_queue();
  std::shared_ptr<UdpConnection> conn = system_udp_connector()("127.0.0.1", peer.port());
  Recorder rec{conn, queue};

  bool ready() {
    if (!peer.ok() || !peer.enlarge_buffer(64 << 20)) return false;
    conn->start(queue);
    return rec.wait_state(ConnectionState::ready);
  }
};

TEST(UdpConnection, ReadyThenEchoesInOrderWithCompletionsOnTheQueue) {
  struct Case {
    int family;
    std::string host;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.host);
    Peer peer(c.family);
    if (!peer.ok()) {
      ASSERT_EQ(c.family, AF_INET6) << "cannot bind 127.0.0.1";
      continue;  // no IPv6 loopback here
    }
    auto queue = make_thread_queue();
    auto conn = system_udp_connector()(c.host, peer.port());
    Recorder rec(conn, queue);
    EXPECT_FALSE(conn->last_error());
    EXPECT_EQ(conn->remote_address(), std::nullopt);
    conn->start(queue);
    ASSERT_TRUE(rec.wait_state(ConnectionState::ready));
    EXPECT_EQ(rec.states(), (std::vector{ConnectionState::preparing, ConnectionState::ready}));
    EXPECT_FALSE(conn->last_error());
    EXPECT_EQ(conn->remote_address(), c.host);

    constexpr int kCount = 40;
    for (int i = 0; i < kCount; ++i) rec.send("datagram " + std::to_string(i));
    for (int i = 0; i < kCount; ++i) {
      auto got = peer.receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "datagram " + std::to_string(i));
      peer.reply("echo " + *got);
    }
    ASSERT_TRUE(rec.wait_sent(kCount));
    for (auto& e : rec.sent()) EXPECT_FALSE(e) << e->description;
    EXPECT_TRUE(rec.sends_on_queue());

    // One receive at a time, as the tunnel asks: each gets the next datagram.
    for (int i = 0; i < kCount; ++i) {
      rec.receive();
      ASSERT_TRUE(rec.wait_received(i + 1));
    }
    auto got = rec.received();
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(got[i].content) << (got[i].error ? got[i].error->description : "");
      EXPECT_EQ(text(*got[i].content), "echo datagram " + std::to_string(i));
      EXPECT_FALSE(got[i].error);
      EXPECT_TRUE(got[i].on_queue);
    }
    conn->cancel();
    ASSERT_TRUE(rec.wait_state(ConnectionState::cancelled));
  }
}

TEST(UdpConnection, DatagramsSentBeforeReadyAndEmptyDatagramsGoThrough) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("127.0.0.1", peer.port());
  Recorder rec(conn, queue);
  rec.send("early");  // before start: held until the connection is ready
  conn->start(queue);
  rec.send("");
  auto first = peer.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "early");
  auto second = peer.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "");
  peer.reply("");
  rec.receive();
  ASSERT_TRUE(rec.wait_received(1));
  auto got = rec.received();
  ASSERT_TRUE(got[0].content);
  EXPECT_TRUE(got[0].content->empty());
  ASSERT_TRUE(rec.wait_sent(2));
  for (auto& e : rec.sent()) EXPECT_FALSE(e);
  conn->cancel();
}

std::optional<long> kernel_queue(std::uint16_t port);

// Waits (bounded) until the connection has taken in what the kernel held for
// its socket, bound to `port`, and kept it for the next receive: the kernel's
// queue is empty, so the I/O thread has read those datagrams, and then a
// datagram sent from the connection's own queue, which that thread sends on a
// later turn than the one that read them, has reached the peer.
bool taken_in(Peer& peer, UdpConnection& conn, Queue& queue, std::uint16_t port) {
  bool empty = false;
  for (int spin = 0; spin < 20000 && !(empty = kernel_queue(port) == 0L); ++spin) ::usleep(1000);
  if (!empty) return false;
  queue.async([&conn] { conn.send(bytes("taken in?"), [](std::optional<Error>) {}); });
  auto got = peer.receive();
  return got && *got == "taken in?";
}

TEST(UdpConnection, DatagramsWithNoReceiveOutstandingWaitForTheNextReceive) {
  HelloFlow f;
  ASSERT_TRUE(f.said_hello());
  auto& [peer, queue, conn, rec] = f;
  for (const char* s : {"one", "two", "three"}) peer.reply(s);
  // The connection's reader has them before anyone asks.
  ASSERT_TRUE(taken_in(peer, *conn, *queue, peer.last_sender_port()));
  for (int i = 0; i < 3; ++i) rec.receive();
  ASSERT_TRUE(rec.wait_received(3));
  auto got = rec.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text(*got[0].content), "one");
  EXPECT_EQ(text(*got[1].content), "two");
  EXPECT_EQ(text(*got[2].content), "three");
  conn->cancel();
}

// The bytes waiting in the kernel for the IPv4 UDP socket bound to `port`,
// from /proc/net/udp; nullopt when there is no such socket.
std::optional<long> kernel_queue(std::uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st, queues;
    in >> slot >> local >> remote >> st >> queues;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

TEST(UdpConnection, UnclaimedDatagramsAreBoundedDroppingTheOldest) {
  HelloFlow f;
  ASSERT_TRUE(f.said_hello());
  auto& [peer, queue, conn, rec] = f;
  const std::uint16_t port = peer.last_sender_port();
  // In steps the kernel never has to drop: each waits until the
  // connection's reader has taken everything in.
  constexpr int kSent = 1100;
  for (int i = 0; i < kSent; ++i) {
    peer.reply("#" + std::to_string(i));
    if (i % 50 == 49 || i == kSent - 1) {
      for (int spin = 0; spin < 2000 && kernel_queue(port).value_or(0) != 0; ++spin) ::usleep(1000);
      ASSERT_EQ(kernel_queue(port), 0L);
    }
  }
  ASSERT_TRUE(taken_in(peer, *conn, *queue, port));
  for (int i = 0; i < 1025; ++i) rec.receive();
  ASSERT_TRUE(rec.wait_received(1024));
  // The 1025th receive finds nothing kept: the next datagram to arrive is its.
  peer.reply("last");
  ASSERT_TRUE(rec.wait_received(1025));
  auto got = rec.received();
  ASSERT_EQ(got.size(), 1025u);
  EXPECT_EQ(text(*got.front().content), "#" + std::to_string(kSent - 1024));
  EXPECT_EQ(text(*got[1023].content), "#" + std::to_string(kSent - 1));
  EXPECT_EQ(text(*got.back().content), "last");
  conn->cancel();
}

// Batched receives and sends: every datagram exactly once and in order,
// however the arrivals fall into batches, one handler call per batch; a
// burst of sends leaves in the order given, each completion once.
TEST(UdpConnection, BatchesCarryEveryDatagramOnceInOrder) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("127.0.0.1", peer.port());
  Recorder rec(conn, queue);
  conn->start(queue);

  // Several sendmmsg batches, but not more than the peer's default buffer holds.
  constexpr int kSends = 120;
  for (int i = 0; i < kSends; ++i) rec.send("up " + std::to_string(i));
  for (int i = 0; i < kSends; ++i) {
    auto got = peer.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, "up " + std::to_string(i));
  }
  ASSERT_TRUE(rec.wait_sent(kSends));
  EXPECT_EQ(rec.sent().size(), static_cast<std::size_t>(kSends));
  for (auto& e : rec.sent()) EXPECT_FALSE(e);
  EXPECT_TRUE(rec.sends_on_queue());

  Waiter waiter;
  std::vector<std::string> got;
  std::vector<std::size_t> batch_sizes;
  bool all_on_queue = true;
  std::function<void()> arm = [&] {
    conn->receive_messages([&](std::vector<UdpConnection::Received> batch) {
      const bool on_queue = queue->is_current();
      waiter.update([&] {
        all_on_queue = all_on_queue && on_queue;
        batch_sizes.push_back(batch.size());
        for (auto& r : batch) got.push_back(r.content ? text(*r.content) : "<error>");
      });
      if (!batch.back().error) arm();
    });
  };
  // Waiting before the first receive: they come in one batch.
  constexpr int kWaiting = 100;
  for (int i = 0; i < kWaiting; ++i) peer.reply("down " + std::to_string(i));
  const std::uint16_t port = peer.last_sender_port();
  ASSERT_TRUE(taken_in(peer, *conn, *queue, port));
  arm();
  ASSERT_TRUE(waiter.wait([&] { return got.size() >= static_cast<std::size_t>(kWaiting); }));
  {
    std::lock_guard lock(waiter.mutex());
    EXPECT_EQ(batch_sizes.front(), static_cast<std::size_t>(kWaiting));
  }
  // Arriving while a receive is outstanding: however they are cut.
  constexpr int kMore = 400;
  for (int i = kWaiting; i < kWaiting + kMore; ++i) {
    peer.reply("down " + std::to_string(i));
    if (i % 50 == 0) {
      for (int spin = 0; spin < 2000 && kernel_queue(port).value_or(0) != 0; ++spin) ::usleep(1000);
    }
  }
  ASSERT_TRUE(waiter.wait([&] { return got.size() >= static_cast<std::size_t>(kWaiting + kMore); }));
  conn->cancel();
  // The receive armed last ends with the cancel error.
  ASSERT_TRUE(waiter.wait([&] { return got.size() > static_cast<std::size_t>(kWaiting + kMore); }));
  std::lock_guard lock(waiter.mutex());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWaiting + kMore + 1));
  for (int i = 0; i < kWaiting + kMore; ++i) ASSERT_EQ(got[i], "down " + std::to_string(i));
  EXPECT_EQ(got.back(), "<error>");
  EXPECT_TRUE(all_on_queue);
  for (std::size_t n : batch_sizes) EXPECT_GE(n, 1u);
}

// Once a batch receive got its datagrams, what arrives meanwhile stays in the
// socket, no thread woken for it, until the next receive from the queue reads
// it there itself: all of it, in one batch, in order, after the first.
TEST(UdpConnection, AReceiveFromTheQueueReadsWhatWaitsInTheSocketItself) {
  HelloFlow f;
  ASSERT_TRUE(f.said_hello());
  auto& [peer, queue, conn, rec] = f;
  const std::uint16_t port = peer.last_sender_port();
  constexpr int kMeanwhile = 20;  // fewer than one read takes
  Waiter waiter;
  std::vector<std::vector<std::string>> batches;
  std::optional<long> left_in_socket;
  std::function<void()> arm = [&] {
    conn->receive_messages([&](std::vector<UdpConnection::Received> batch) {
      std::vector<std::string> texts;
      for (auto& r : batch) texts.push_back(r.content ? text(*r.content) : "<error>");
      bool first = false;
      waiter.update([&] {
        batches.push_back(texts);
        first = batches.size() == 1;
      });
      if (first) {
        // Loopback delivers each before the send returns.
        for (int i = 0; i < kMeanwhile; ++i) peer.reply("later " + std::to_string(i));
        const std::optional<long> queued = kernel_queue(port);
        waiter.update([&] { left_in_socket = queued; });
      }
      if (!batch.back().error) arm();
    });
  };
  arm();
  peer.reply("first");
  ASSERT_TRUE(waiter.wait([&] { return batches.size() >= 2; }));
  conn->cancel();
  // The receive armed last ends with the cancel error.
  ASSERT_TRUE(waiter.wait([&] { return batches.size() >= 3; }));
  std::lock_guard lock(waiter.mutex());
  EXPECT_EQ(batches[0], std::vector<std::string>{"first"});
  ASSERT_TRUE(left_in_socket);
  EXPECT_GT(*left_in_socket, 0);
  std::vector<std::string> want;
  for (int i = 0; i < kMeanwhile; ++i) want.push_back("later " + std::to_string(i));
  EXPECT_EQ(batches[1], want);
}

// An ICMP error that comes while nobody watches the socket (a batch receive
// was served and its next receive is yet to come) is kept by the socket and
// goes to that next receive, made on the queue; the state stays ready.
TEST(UdpConnection, AnErrorWhileTheSocketIsUnwatchedGoesToTheNextReceive) {
  HelloFlow f;
  ASSERT_TRUE(f.said_hello());
  auto& [peer, queue, conn, rec] = f;
  Waiter waiter;
  std::vector<std::vector<std::string>> batches;
  std::function<void()> arm = [&] {
    conn->receive_messages([&](std::vector<UdpConnection::Received> batch) {
      std::vector<std::string> texts;
      for (auto& r : batch) texts.push_back(r.content ? text(*r.content) : "error " + std::to_string(r.error->code));
      bool first = false;
      waiter.update([&] {
        batches.push_back(texts);
        first = batches.size() == 1;
      });
      if (!first) return;
      // Refused: the peer is gone. The next receive is made only after
      // this send went out (its flush was posted first).
      peer.close();
      conn->send(bytes("anyone there?"), [](std::optional<Error>) {});
      queue->async([&] { arm(); });
    });
  };
  arm();
  peer.reply("first");
  ASSERT_TRUE(waiter.wait([&] { return batches.size() >= 2; }));
  EXPECT_FALSE(conn->last_error());
  EXPECT_EQ(rec.states(), (std::vector{ConnectionState::preparing, ConnectionState::ready}));
  conn->cancel();
  std::lock_guard lock(waiter.mutex());
  EXPECT_EQ(batches[0], std::vector<std::string>{"first"});
  EXPECT_EQ(batches[1], std::vector<std::string>{"error " + std::to_string(ECONNREFUSED)});
}

// Bursts need room: the socket's buffers are 4 MiB each way (the kernel
// reports twice what was set), past the system's limit for a privileged
// process, which this test runs as.
TEST(UdpConnection, SocketBuffersHoldBursts) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root: the system's limit holds an unprivileged process";
  HelloFlow f;
  ASSERT_TRUE(f.said_hello());
  auto& [peer, queue, conn, rec] = f;
  const std::string port = std::to_string(peer.last_sender_port());
  const std::string mem = sh_output("ss -uamnH 'sport = :" + port + "'");
  EXPECT_NE(mem.find("rb8388608"), std::string::npos) << mem;
  EXPECT_NE(mem.find("tb8388608"), std::string::npos) << mem;
  conn->cancel();
}

// Sends from queue tasks (which gather and leave together) and from another
// thread at the same time: every completion comes exactly once, without
// error, and each sender's datagrams leave in the order it sent them.
TEST(UdpConnection, SendsFromTheQueueAndElsewhereAllLeaveInOrder) {
  ReadyFlow ready;
  ASSERT_TRUE(ready.ready());
  auto& [peer, queue, conn, rec] = ready;
  constexpr int kTasks = 100, kPerTask = 50, kOutside = 2000;
  for (int t = 0; t < kTasks; ++t) {
    queue->async([&rec, t] {
      for (int i = 0; i < kPerTask; ++i) rec.send("q" + std::to_string(t * kPerTask + i));
    });
  }
  for (int i = 0; i < kOutside; ++i) rec.send("o" + std::to_string(i));
  ASSERT_TRUE(rec.wait_sent(kTasks * kPerTask + kOutside));
  EXPECT_EQ(rec.sent().size(), static_cast<std::size_t>(kTasks * kPerTask + kOutside));
  for (auto& e : rec.sent()) EXPECT_FALSE(e);
  int next_q = 0, next_o = 0;
  for (int n = 0; n < kTasks * kPerTask + kOutside; ++n) {
    auto got = peer.receive();
    ASSERT_TRUE(got) << "after " << n;
    const int v = std::stoi(got->substr(1));
    if ((*got)[0] == 'q') {
      ASSERT_EQ(v, next_q++);
    } else {
      ASSERT_EQ(v, next_o++);
    }
  }
  conn->cancel();
}

// Datagrams handed over from a queue's task wait until it is over; they are
// counted, and a handler asking for the backlog to be down runs on the
// queue once it is, or once the flow is cancelled, never inline.
TEST(UdpConnection, QueuedSendsAreCountedAndTheirDrainIsReported) {
  ReadyFlow ready;
  ASSERT_TRUE(ready.ready());
  auto& [peer, queue, conn, rec] = ready;
  constexpr std::size_t kBurst = 3000;
  auto in_task = [&](std::function<void()> f) {
    std::promise<void> done;
    queue->async([&] {
      f();
      done.set_value();
    });
    return done.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };

  std::promise<std::pair<std::size_t, bool>> drained;  // the backlog then, on the queue?
  std::size_t queued_in_task = 0;
  bool ran_inline = false, in_call = false;
  ASSERT_TRUE(in_task([&] {
    std::vector<Bytes> burst;
    for (std::size_t i = 0; i < kBurst; ++i) {
      const std::string d = "d" + std::to_string(i);
      burst.emplace_back(d.begin(), d.end());
    }
    conn->send_batch(burst, nullptr);
    queued_in_task = conn->queued_sends();
    in_call = true;
    conn->when_sends_below(10, [&] {
      ran_inline = in_call;
      drained.set_value({conn->queued_sends(), queue->is_current()});
    });
    in_call = false;
  }));
  EXPECT_EQ(queued_in_task, kBurst);
  auto f = drained.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [left, on_queue] = f.get();
  EXPECT_LT(left, 10u);
  EXPECT_TRUE(on_queue);
  EXPECT_FALSE(ran_inline);
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto got = peer.receive();
    ASSERT_TRUE(got) << "after " << i;
    ASSERT_EQ(*got, "d" + std::to_string(i));
  }

  {
    SCOPED_TRACE("already below: runs soon, not inline");
    int runs = 0;
    bool inline_run = false;
    ASSERT_TRUE(in_task([&] {
      in_call = true;
      conn->when_sends_below(1, [&] {
        inline_run = in_call;
        ++runs;
      });
      in_call = false;
    }));
    ASSERT_TRUE(in_task([] {}));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(inline_run);
  }
  {
    SCOPED_TRACE("cancelled with a backlog: the handler runs once");
    int runs = 0;
    ASSERT_TRUE(in_task([&] {
      std::vector<Bytes> burst(kBurst, Bytes{1, 2, 3});
      conn->send_batch(burst, nullptr);
      conn->when_sends_below(1, [&] { ++runs; });
      conn->cancel();
    }));
    ASSERT_TRUE(in_task([] {}));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(conn->queued_sends(), 0u);
  }
}

TEST(UdpConnection, CancelEndsEverythingOnceWithTheCancelError) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("127.0.0.1", peer.port());
  Recorder rec(conn, queue);
  conn->start(queue);
  ASSERT_TRUE(rec.wait_state(ConnectionState::ready));
  rec.send("hello");
  ASSERT_TRUE(peer.receive());
  ASSERT_TRUE(rec.wait_sent(1));
  rec.receive();
  conn->cancel();
  conn->cancel();
  ASSERT_TRUE(rec.wait_state(ConnectionState::cancelled));
  ASSERT_TRUE(rec.wait_received(1));
  // After cancel: new requests fail at once, datagrams are not delivered.
  rec.receive();
  rec.send("late");
  peer.reply("ignored");
  ASSERT_TRUE(rec.wait_received(2));
  ASSERT_TRUE(rec.wait_sent(2));
  for (auto& r : rec.received()) {
    EXPECT_FALSE(r.content);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, kPlatformErrorDomain);
    EXPECT_EQ(r.error->code, ECANCELED);
    EXPECT_TRUE(r.on_queue);
  }
  EXPECT_FALSE(rec.sent()[0]);
  ASSERT_TRUE(rec.sent()[1]);
  EXPECT_EQ(rec.sent()[1]->code, ECANCELED);
  EXPECT_EQ(rec.sent()[1]->domain, kPlatformErrorDomain);
  EXPECT_EQ(rec.states(),
            (std::vector{ConnectionState::preparing, ConnectionState::ready, ConnectionState::cancelled}));
}

TEST(UdpConnection, DeliveriesQueuedBeforeCancelBecomeCancelErrors) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  auto queue = std::make_shared<HeldQueue>();
  auto conn = system_udp_connector()("127.0.0.1", peer.port());
  std::vector<std::string> log;
  conn->set_state_handler([&](ConnectionState s) { log.push_back("state " + std::to_string(int(s))); });
  conn->start(queue);
  ASSERT_TRUE(queue->wait_size(2));  // preparing, ready
  conn->send(bytes("x"), [&](std::optional<Error> e) { log.push_back(e ? "send error" : "sent"); });
  ASSERT_TRUE(peer.receive());
  conn->receive_message([&](std::optional<Bytes> c, std::optional<Error> e) {
    log.push_back(c ? "data " + text(*c) : e ? "receive error " + std::to_string(e->code) : "nothing");
  });
  peer.reply("in flight");
  ASSERT_TRUE(queue->wait_size(4));  // + the send's completion, the datagram's delivery
  conn->cancel();
  queue->run_all();
  // Nothing but the cancelled state and errors once cancel() has returned;
  // the send had already completed, so it reports success.
  EXPECT_EQ(log, (std::vector<std::string>{"sent", "receive error " + std::to_string(ECANCELED),
                                           "state " + std::to_string(int(ConnectionState::cancelled))}));
}

TEST(UdpConnection, RefusedDatagramIsAnErrorOfTheReceiveAndTheFlowGoesOn) {
  Peer closed;
  ASSERT_TRUE(closed.ok());
  const auto port = closed.port();
  closed.close();
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("127.0.0.1", port);
  Recorder rec(conn, queue);
  conn->start(queue);
  ASSERT_TRUE(rec.wait_state(ConnectionState::ready));
  rec.receive();
  rec.send("anyone there?");
  ASSERT_TRUE(rec.wait_received(1));
  auto got = rec.received();
  EXPECT_FALSE(got[0].content);
  ASSERT_TRUE(got[0].error);
  EXPECT_EQ(got[0].error->domain, kPosixErrorDomain);
  EXPECT_EQ(got[0].error->code, ECONNREFUSED);
  EXPECT_EQ(got[0].error->description, std::strerror(ECONNREFUSED));
  ASSERT_TRUE(rec.wait_sent(1));
  EXPECT_FALSE(rec.sent()[0]);
  EXPECT_EQ(rec.states(), (std::vector{ConnectionState::preparing, ConnectionState::ready}));
  EXPECT_FALSE(conn->last_error());
  conn->cancel();
}

// Sends without a handler report nothing, but their first error reaches the
// next completion there is, in place of its own answer: no error is lost and
// none turns into a success. A datagram too big for UDP is refused by the
// kernel (EMSGSIZE) while the flow goes on.
TEST(UdpConnection, ErrorsOfSendsWithoutHandlerGoToTheNextCompletion) {
  struct Send {
    std::size_t size;
    bool handler;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Send>> tasks;  // each list sent by one task of the queue
    std::vector<int> answers;              // of the sends with a handler, in order (0: success)
    bool batch = false;                    // each task's sends as one send_batch, its handler on the last
  };
  constexpr std::size_t kOk = 1000, kBig = 65535;
  const Case cases[] = {
      {"error in the middle of a burst", {{{kOk, false}, {kBig, false}, {kOk, false}, {kOk, true}}}, {EMSGSIZE}},
      {"error kept across tasks", {{{kBig, false}}, {{kOk, false}, {kOk, true}}}, {EMSGSIZE}},
      {"first of two errors, once", {{{kBig, false}, {kBig, false}, {kOk, true}, {kOk, true}}}, {EMSGSIZE, 0}},
      {"own error beside a kept one, once", {{{kBig, false}, {kBig, true}, {kOk, true}}}, {EMSGSIZE, 0}},
      {"nothing failed", {{{kOk, false}, {kOk, false}, {kOk, true}}}, {0}},
      {"own error", {{{kOk, false}, {kBig, true}, {kOk, true}}}, {EMSGSIZE, 0}},
      {"batch with an error in it", {{{kOk, false}, {kBig, false}, {kOk, false}, {kOk, true}}}, {EMSGSIZE}, true},
      {"batches, error kept across", {{{kOk, false}, {kBig, false}}, {{kOk, false}, {kOk, true}}}, {EMSGSIZE}, true},
      {"batch, nothing failed", {{{kOk, false}, {kOk, false}, {kOk, true}}}, {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloFlow flow;
    ASSERT_TRUE(flow.said_hello());
    auto& [peer, queue, conn, rec] = flow;
    Waiter waiter;
    std::vector<int> answers;
    std::size_t oks = 0;
    for (const auto& task : c.tasks) {
      std::size_t handlers = 0;
      for (const Send& s : task) handlers += s.handler;
      const std::size_t before = answers.size();
      queue->async([&, task] {
        auto answer = [&](std::optional<Error> e) { waiter.update([&] { answers.push_back(e ? e->code : 0); }); };
        if (c.batch) {
          std::vector<Bytes> datagrams;
          for (const Send& s : task) datagrams.emplace_back(s.size, 7);
          UdpConnection::SendHandler h;
          if (task.back().handler) h = answer;
          conn->send_batch(datagrams, std::move(h));
          EXPECT_TRUE(datagrams.empty());
          return;
        }
        for (const Send& s : task) {
          UdpConnection::SendHandler h;
          if (s.handler) h = answer;
          conn->send(Bytes(s.size, 7), std::move(h));
        }
      });
      for (const Send& s : task) oks += s.size == kOk;
      // The next task goes once this one's sends left.
      if (handlers > 0) {
        ASSERT_TRUE(waiter.wait([&] { return answers.size() >= before + handlers; }));
      } else {
        Waiter flushed;
        bool done = false;
        queue->async([&] { flushed.update([&] { done = true; }); });
        ASSERT_TRUE(flushed.wait([&] { return done; }));
      }
    }
    {
      std::lock_guard lock(waiter.mutex());
      EXPECT_EQ(answers, c.answers);
    }
    for (std::size_t i = 0; i < oks; ++i) {
      const auto got = peer.receive();
      ASSERT_TRUE(got) << "datagram " << i << " of " << oks;
      EXPECT_EQ(got->size(), kOk);
    }
    // Reported once: the next send with a handler succeeds.
    rec.send("after");
    ASSERT_TRUE(rec.wait_sent(2));
    EXPECT_EQ(rec.sent(), (std::vector<std::optional<Error>>(2)));
    EXPECT_EQ(rec.states(), (std::vector{ConnectionState::preparing, ConnectionState::ready}));
  }
}

// A send without a handler on a connection never started, then cancelled:
// nothing to call, nothing to crash on; one with a handler gets the cancel.
TEST(UdpConnection, SendsWithoutHandlerBeforeStartEndQuietlyOnCancel) {
  auto conn = system_udp_connector()("127.0.0.1", 9);
  std::vector<int> answers;
  conn->send(bytes("a"), {});
  conn->send(bytes("b"), [&](std::optional<Error> e) { answers.push_back(e ? e->code : 0); });
  conn->cancel();
  conn->send(bytes("c"), {});
  EXPECT_EQ(answers, std::vector<int>{ECANCELED});
}

// Root: a private namespace where nothing leaves the machine.

TEST(UdpConnectionNamespace, UnresolvableHostFailsWithTheResolverError) {
  if (auto why = enter_private_network()) TVX_CANNOT_RUN(*why);
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("no-such-host.invalid", 4500);
  Recorder rec(conn, queue);
  rec.receive();
  conn->start(queue);
  ASSERT_TRUE(rec.wait_state(ConnectionState::failed));
  EXPECT_EQ(rec.states(), (std::vector{ConnectionState::preparing, ConnectionState::failed}));
  auto err = conn->last_error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->domain, kResolverErrorDomain);
  EXPECT_NE(err->code, 0);
  EXPECT_EQ(err->description, ::gai_strerror(static_cast<int>(err->code)));
  ASSERT_TRUE(rec.wait_received(1));
  EXPECT_EQ(rec.received()[0].error, err);
  rec.send("x");
  ASSERT_TRUE(rec.wait_sent(1));
  EXPECT_EQ(rec.sent()[0], err);
  conn->cancel();
}

class UdpPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = enter_private_network()) TVX_CANNOT_RUN(*why);
    // A veth pair whose far end has no address: datagrams leave and vanish.
    ASSERT_EQ(sh("ip link add tvxpath0 type veth peer name tvxpath1 && ip link set tvxpath1 up && "
                 "ip addr add 10.77.0.1/24 dev tvxpath0 && ip link set tvxpath0 up"),
              0);
  }
  void TearDown() override { sh("ip link del tvxpath0 2>/dev/null"); }
};

TEST_F(UdpPath, LostRouteMeansWaitingAndItsReturnReady) {
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("10.77.0.2", 4500);
  Recorder rec(conn, queue);
  conn->start(queue);
  ASSERT_TRUE(rec.wait_state(ConnectionState::ready));

  struct Step {
    const char* command;
    ConnectionState expect;
  };
  const Step steps[] = {
      {"ip addr del 10.77.0.1/24 dev tvxpath0", ConnectionState::waiting},
      {"ip addr add 10.77.0.1/24 dev tvxpath0", ConnectionState::ready},
      {"ip link set tvxpath0 down", ConnectionState::waiting},
      {"ip link set tvxpath0 up", ConnectionState::ready},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    ASSERT_EQ(sh(s.command), 0);
    ASSERT_TRUE(rec.wait_state(s.expect));
    if (s.expect == ConnectionState::waiting) {
      auto err = conn->last_error();
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code, ENETUNREACH);
    } else {
      EXPECT_FALSE(conn->last_error());
    }
  }
  // Each change reported once, in order.
  EXPECT_EQ(rec.states(), (std::vector{ConnectionState::preparing, ConnectionState::ready, ConnectionState::waiting,
                                       ConnectionState::ready, ConnectionState::waiting, ConnectionState::ready}));
  rec.send("through the dummy link");
  ASSERT_TRUE(rec.wait_sent(1));
  EXPECT_FALSE(rec.sent()[0]);
  conn->cancel();
}

TEST_F(UdpPath, NoRouteAtStartWaitsUntilOneAppears) {
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("10.78.0.2", 4500);
  Recorder rec(conn, queue);
  conn->start(queue);
  ASSERT_TRUE(rec.wait_state(ConnectionState::waiting));
  ASSERT_TRUE(conn->last_error());
  EXPECT_EQ(conn->last_error()->code, ENETUNREACH);
  rec.send("no path yet");
  ASSERT_TRUE(rec.wait_sent(1));
  ASSERT_TRUE(rec.sent()[0]);
  EXPECT_EQ(rec.sent()[0]->code, ENETUNREACH);

  ASSERT_EQ(sh("ip route add 10.78.0.0/24 dev tvxpath0"), 0);
  ASSERT_TRUE(rec.wait_state(ConnectionState::ready));
  rec.send("now");
  ASSERT_TRUE(rec.wait_sent(2));
  EXPECT_FALSE(rec.sent()[1]);
  EXPECT_EQ(rec.states(), (std::vector{ConnectionState::preparing, ConnectionState::waiting, ConnectionState::ready}));
  conn->cancel();
}

// One message on `fd`, cut by the kernel into datagrams of `segment` bytes
// (0: plain); answers errno or 0.
int send_segmented(int fd, const Bytes& payload, std::uint16_t segment, sockaddr* to = nullptr, socklen_t to_len = 0) {
  iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment)] = {};
  msghdr m{};
  m.msg_name = to;
  m.msg_namelen = to_len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (segment) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  }
  return ::sendmsg(fd, &m, 0) == static_cast<ssize_t>(payload.size()) ? 0 : errno;
}

// Root: the connection's datagrams leave by a veth into a namespace of the
// test's own, where a plain socket takes them, so the kernel's segmentation
// runs on a real device and its MTU.
class UdpOffload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = enter_private_network()) TVX_CANNOT_RUN(*why);
    ns_ = "tvxgso" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + ns_ + " && ip link add tvxgso0 type veth peer name tvxgso1 netns " + ns_ +
                 " && ip addr add 10.79.0.1/24 dev tvxgso0 && ip link set tvxgso0 up && ip -n " + ns_ +
                 " addr add 10.79.0.2/24 dev tvxgso1 && ip -n " + ns_ + " link set tvxgso1 up"),
              0);
    far_ = in_far_namespace([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(far_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4500);
    ::inet_pton(AF_INET, "10.79.0.2", &a.sin_addr);
    ASSERT_EQ(::bind(far_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int room = 32 << 20;
    ASSERT_EQ(::setsockopt(far_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
  }
  void TearDown() override {
    if (far_ >= 0) ::close(far_);
    if (!ns_.empty()) sh("ip link del tvxgso0 2>/dev/null; ip netns del " + ns_ + " 2>/dev/null");
  }

  // Runs `f` with the calling thread in the far namespace; a socket made
  // there stays there.
  template <class F>
  int in_far_namespace(F f) {
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int far = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    int r = -1;
    if (self >= 0 && far >= 0 && ::setns(far, CLONE_NEWNET) == 0) {
      r = f();
      if (::setns(self, CLONE_NEWNET) != 0) std::abort();
    }
    if (self >= 0) ::close(self);
    if (far >= 0) ::close(far);
    return r;
  }

  // The next datagram at the far end, with the segment size the kernel
  // reported for a merged one (0 for none).
  std::optional<std::pair<Bytes, int>> far_receive() {
    pollfd p{far_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_name = &from_;
    m.msg_namelen = sizeof from_;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(far_, &m, 0);
    if (n < 0) return std::nullopt;
    from_len_ = m.msg_namelen;
    int segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
    }
    return std::make_pair(Bytes(buf.begin(), buf.begin() + n), segment);
  }

  // One message to whoever sent the last datagram, cut by the kernel into
  // datagrams of `segment` bytes (0: plain); answers errno or 0.
  int far_send(const Bytes& payload, std::uint16_t segment) {
    return send_segmented(far_, payload, segment, reinterpret_cast<sockaddr*>(&from_), from_len_);
  }

  // Sends every datagram before the connection is ready, so all of them
  // wait and leave in one go; then checks each arrives alone, byte for byte
  // and in order, and every completion says success.
  void send_and_expect_all(const std::vector<Bytes>& datagrams) {
    auto queue = make_thread_queue();
    auto conn = system_udp_connector()("10.79.0.2", 4500);
    Recorder rec(conn, queue);
    for (const Bytes& d : datagrams) {
      conn->send(d, [this](std::optional<Error> e) { record(std::move(e)); });
    }
    conn->start(queue);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      auto got = far_receive();
      ASSERT_TRUE(got) << "datagram " << i << " of " << datagrams.size() << " never came";
      ASSERT_EQ(got->first, datagrams[i]) << "datagram " << i;
    }
    ASSERT_TRUE(sent_.wait([&] { return sent_errors_.size() >= datagrams.size(); }));
    std::lock_guard lock(sent_.mutex());
    EXPECT_EQ(sent_errors_.size(), datagrams.size());
    for (std::size_t i = 0; i < sent_errors_.size(); ++i) EXPECT_FALSE(sent_errors_[i]) << "completion " << i;
    pollfd p{far_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "more arrived than was sent";
  }

  // Distinct bytes for datagram `index` of `size` bytes.
  static Bytes datagram(std::size_t index, std::size_t size) {
    Bytes b(size);
    for (std::size_t j = 0; j < size; ++j) b[j] = static_cast<std::uint8_t>(index * 31 + j * 7 + (j >> 8));
    return b;
  }
  static std::vector<Bytes> datagrams(const std::vector<std::size_t>& sizes) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(datagram(i, sizes[i]));
    return out;
  }
  static std::vector<std::size_t> repeat(std::size_t size, std::size_t count, std::vector<std::size_t> then = {}) {
    std::vector<std::size_t> v(count, size);
    v.insert(v.end(), then.begin(), then.end());
    return v;
  }

  std::string ns_;
  int far_ = -1;
  sockaddr_storage from_{};
  socklen_t from_len_ = 0;
  // Send completions, in the order they came.
  Waiter sent_;
  std::vector<std::optional<Error>> sent_errors_;
  void record(std::optional<Error> e) {
    sent_.update([&] { sent_errors_.push_back(std::move(e)); });
  }
  void forget_sends() {
    std::lock_guard lock(sent_.mutex());
    sent_errors_.clear();
  }

  struct SendCase {
    const char* what;
    std::vector<std::size_t> sizes;
  };
  // Each case on a fresh connection.
  void run_sends(const std::vector<SendCase>& cases) {
    for (const SendCase& c : cases) {
      SCOPED_TRACE(c.what);
      forget_sends();
      send_and_expect_all(datagrams(c.sizes));
      if (HasFatalFailure()) return;
    }
  }
};

TEST_F(UdpOffload, RunsOfEqualSizeArriveAsSeparateDatagramsInOrder) {
  const std::vector<SendCase> cases = {
      {"equal sizes and a shorter last", repeat(1000, 20, {300})},
      {"mixed sizes, an empty one and a longer one breaking runs",
       {1200, 1200, 800, 800, 800, 1400, 1, 0, 500, 500, 1200, 700, 700, 1300, 1300, 1300, 20}},
      {"more than one message of 65000 bytes", repeat(1400, 150, {1399})},
      {"more than 64 segments", repeat(100, 200)},
      {"one alone", {1200}},
  };
  run_sends(cases);
}

// A receiver that asks the kernel to keep segmented datagrams merged sees
// the runs arrive as few reads: the offload is in use on this path.
TEST_F(UdpOffload, RunsLeaveAsSegmentedMessages) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(far_, IPPROTO_UDP, UDP_GRO, &on, sizeof on), 0);
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("10.79.0.2", 4500);
  Recorder rec(conn, queue);
  const auto sent = datagrams(repeat(1000, 40, {300}));
  for (const Bytes& d : sent) conn->send(d, [this](std::optional<Error> e) { record(std::move(e)); });
  conn->start(queue);
  Bytes expected, got;
  for (const Bytes& d : sent) expected.insert(expected.end(), d.begin(), d.end());
  int reads = 0;
  while (got.size() < expected.size()) {
    auto r = far_receive();
    ASSERT_TRUE(r);
    ++reads;
    if (r->first.size() > 1000) {
      EXPECT_EQ(r->second, 1000);
    }
    got.insert(got.end(), r->first.begin(), r->first.end());
  }
  EXPECT_EQ(got, expected);
  EXPECT_LT(reads, 5) << "every datagram went on its own";
}

// Segments past the veth's MTU: the kernel refuses the segmented message
// (a plain datagram of that size is fragmented and gets through), so the
// connection sends the same datagrams plainly, and everything after too.
TEST_F(UdpOffload, RefusedSegmentationFallsBackToPlainSends) {
  ASSERT_EQ(sh("ip link set tvxgso0 mtu 1400"), 0);
  // The kernel does refuse it here.
  {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4501);
    ::inet_pton(AF_INET, "10.79.0.2", &a.sin_addr);
    ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_NE(send_segmented(probe, Bytes(3 * 2000), 2000), 0);
    EXPECT_EQ(send_segmented(probe, Bytes(2000), 0), 0) << "a plain one of that size goes";
    ::close(probe);
  }
  const std::vector<SendCase> cases = {
      {"a run too large to segment", repeat(3000, 8, {100})},
      {"runs that fit, then one that does not, then more that fit",
       [] {
         auto v = repeat(1000, 10);
         auto big = repeat(2500, 6);
         v.insert(v.end(), big.begin(), big.end());
         auto after = repeat(900, 12, {30});
         v.insert(v.end(), after.begin(), after.end());
         return v;
       }()},
  };
  run_sends(cases);
}

// The ICMP "fragmentation needed" a hop sends back for a datagram from
// `from` to `to` too big for it (next-hop MTU `mtu`), as the far namespace's
// router would; the kernel gives its error to the connected socket's next send.
Bytes frag_needed(const sockaddr_in& from, const sockaddr_in& to, std::uint16_t mtu) {
  Bytes m(8 + 20 + 8, 0);
  m[0] = 3;  // destination unreachable
  m[1] = 4;  // fragmentation needed and DF set
  m[6] = static_cast<std::uint8_t>(mtu >> 8);
  m[7] = static_cast<std::uint8_t>(mtu);
  std::uint8_t* ip = m.data() + 8;
  ip[0] = 0x45;
  ip[2] = 1500 >> 8;
  ip[3] = 1500 & 0xff;
  ip[6] = 0x40;  // DF
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  std::memcpy(ip + 12, &from.sin_addr, 4);
  std::memcpy(ip + 16, &to.sin_addr, 4);
  std::uint8_t* udp = ip + 20;
  std::memcpy(udp, &from.sin_port, 2);
  std::memcpy(udp + 2, &to.sin_port, 2);
  udp[4] = (1500 - 20) >> 8;
  udp[5] = (1500 - 20) & 0xff;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < m.size(); i += 2) sum += static_cast<std::uint32_t>(m[i] << 8 | m[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum);
  m[2] = static_cast<std::uint8_t>(check >> 8);
  m[3] = static_cast<std::uint8_t>(check);
  return m;
}

// Destination-unreachable messages this namespace has taken in so far.
long icmp_unreachables_in() {
  std::ifstream f("/proc/net/snmp");
  std::string line, head;
  while (std::getline(f, line)) {
    if (line.rfind("IcmpMsg:", 0) != 0) continue;
    if (head.empty()) {
      head = line;
      continue;
    }
    std::istringstream names(head), values(line);
    std::string name, value;
    while (names >> name && values >> value) {
      if (name == "InType3") return std::stol(value);
    }
    return 0;
  }
  return 0;
}

// An error meant for one datagram never turns segmentation off: a datagram
// too big to send at all gets its own EMSGSIZE, and an ICMP "fragmentation
// needed" about an earlier datagram, which the kernel hands to the send of a
// segmented run, goes to that run's first completion; the runs after both
// still leave as segmented messages.
TEST_F(UdpOffload, ErrorsAboutOneDatagramLeaveSegmentationOn) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(far_, IPPROTO_UDP, UDP_GRO, &on, sizeof on), 0);
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("10.79.0.2", 4500);
  Recorder rec(conn, queue);
  conn->start(queue);
  ASSERT_TRUE(rec.wait_state(ConnectionState::ready));
  rec.send("hello");
  ASSERT_TRUE(far_receive());
  // Sent from the queue, so they gather into one run.
  auto send_run = [&](std::vector<Bytes> run) {
    queue->async([this, conn, run = std::move(run)] {
      for (const Bytes& d : run) conn->send(d, [this](std::optional<Error> e) { record(std::move(e)); });
    });
  };
  // Every byte of a run arrives in few reads, merged by segment size.
  auto expect_segmented = [&](const std::vector<Bytes>& run) {
    Bytes expected, got;
    for (const Bytes& d : run) expected.insert(expected.end(), d.begin(), d.end());
    int reads = 0;
    while (got.size() < expected.size()) {
      auto r = far_receive();
      ASSERT_TRUE(r);
      ++reads;
      got.insert(got.end(), r->first.begin(), r->first.end());
    }
    EXPECT_EQ(got, expected);
    EXPECT_LT(reads, 4) << "the run went datagram by datagram: segmentation is off";
  };
  auto errors = [&] {
    std::lock_guard lock(sent_.mutex());
    std::vector<int> codes;
    for (const auto& e : sent_errors_) codes.push_back(e ? static_cast<int>(e->code) : 0);
    return codes;
  };

  {
    SCOPED_TRACE("a datagram too big for UDP");
    forget_sends();
    send_run({Bytes(65535, 1)});
    ASSERT_TRUE(sent_.wait([&] { return sent_errors_.size() >= 1; }));
    EXPECT_EQ(errors(), std::vector<int>{EMSGSIZE});
    forget_sends();
    const auto run = datagrams(repeat(1000, 20));
    send_run(run);
    expect_segmented(run);
    ASSERT_TRUE(sent_.wait([&] { return sent_errors_.size() >= run.size(); }));
    EXPECT_EQ(errors(), std::vector<int>(run.size(), 0));
  }
  {
    SCOPED_TRACE("an ICMP error about an earlier datagram");
    sockaddr_in local{};
    std::memcpy(&local, &from_, sizeof local);
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(4500);
    ::inet_pton(AF_INET, "10.79.0.2", &far.sin_addr);
    const long before = icmp_unreachables_in();
    const Bytes icmp = frag_needed(local, far, 1400);
    const int raw = in_far_namespace([] { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    ASSERT_GE(raw, 0);
    ASSERT_EQ(::sendto(raw, icmp.data(), icmp.size(), 0, reinterpret_cast<const sockaddr*>(&local), sizeof local),
              static_cast<ssize_t>(icmp.size()));
    ::close(raw);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (icmp_unreachables_in() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(icmp_unreachables_in(), before) << "the ICMP message never arrived";
    forget_sends();
    const auto run = datagrams(repeat(1000, 20));
    send_run(run);
    expect_segmented(run);
    ASSERT_TRUE(sent_.wait([&] { return sent_errors_.size() >= run.size(); }));
    // The I/O thread's next read often notices it first; else the run's
    // send gets it, and the run's first completion carries it.
    std::vector<int> want(run.size(), 0);
    const auto got = errors();
    if (got[0] == EMSGSIZE) {
      want[0] = EMSGSIZE;
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got, want);
      rec.receive();
      ASSERT_TRUE(rec.wait_received(1));
      const auto r = rec.received();
      ASSERT_TRUE(r[0].error) << "the ICMP error reached neither a send nor a receive";
      EXPECT_EQ(r[0].error->code, EMSGSIZE);
    }
    forget_sends();
    const auto after = datagrams(repeat(900, 12));
    send_run(after);
    expect_segmented(after);
  }
}

// The far end sends runs with UDP_SEGMENT; the connection asks the kernel to
// keep them merged and hands its receiver each datagram on its own.
TEST_F(UdpOffload, MergedArrivalsReachTheReceiverAsSeparateDatagrams) {
  struct Case {
    const char* what;
    std::uint16_t segment;
    std::vector<std::size_t> sizes;  // one message: all but the last equal `segment`
  };
  const Case cases[] = {
      {"equal sizes and a shorter last", 1000, repeat(1000, 10, {300})},
      {"equal sizes", 1400, repeat(1400, 46)},
      {"64 small ones", 100, repeat(100, 64)},
      {"one-byte datagrams", 1, repeat(1, 64)},
  };
  auto queue = make_thread_queue();
  auto conn = system_udp_connector()("10.79.0.2", 4500);
  Recorder rec(conn, queue);
  conn->start(queue);
  rec.send("hello");
  auto hello = far_receive();
  ASSERT_TRUE(hello);
  std::size_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto expect = datagrams(c.sizes);
    for (std::size_t i = 0; i < expect.size(); ++i) rec.receive();
    Bytes payload;
    for (const Bytes& d : expect) payload.insert(payload.end(), d.begin(), d.end());
    const int err = far_send(payload, c.segment);
    ASSERT_EQ(err, 0) << std::strerror(err);
    total += expect.size();
    ASSERT_TRUE(rec.wait_received(total));
    const auto got = rec.received();
    ASSERT_EQ(got.size(), total);
    for (std::size_t i = 0; i < expect.size(); ++i) {
      const auto& r = got[total - expect.size() + i];
      ASSERT_FALSE(r.error) << "datagram " << i;
      ASSERT_TRUE(r.content) << "datagram " << i;
      EXPECT_EQ(*r.content, expect[i]) << "datagram " << i;
    }
  }
}

}  // namespace
}  // namespace tvx::platform
