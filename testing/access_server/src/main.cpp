// tvx_access_server: a stand-in access server on loopback UDP for tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/udp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <memory>
#include <thread>

#include "netsim.h"
#include "server.h"
#include "stage.h"
#include "tun_merge.h"

using namespace tvx::access;

namespace {

// The handler only sets this flag; the loops look at it after polls of at most 10 ms.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The monotonic clock, so setting the system time does not shift timers or the lifetime.
uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

const char* kUsage =
    "usage: tvx_access_server --shuf-key-file PATH | --shuf-key HEX [options]\n"
    "  --port N               UDP port (0: ephemeral, the default)\n"
    "  --host ADDR            IPv4 address to listen on (default 127.0.0.1)\n"
    "  --key-file PATH        X25519 private key: 32 raw bytes or 64 hex digits\n"
    "  --key-hex HEX          the same as hex (fixtures only); default: a fresh key\n"
    "  --login MODE           accept | reject | wrong-uid | silent | garbage | key-change\n"
    "  --ret N                result code of a rejected login (default -1)\n"
    "  --expect-uid N         refuse (with --ret) a login of another uid\n"
    "  --expect-token-file P  refuse (with --ret) a login whose token differs from the file's bytes\n"
    "  --close-after S        close each session S seconds after its login (or handshake)\n"
    "  --close-cmd N          close command: 2, 14 or 19 (default 2)\n"
    "  --session-id N         first session id to hand out (default: random)\n"
    "  --data MODE            echo | count | raw (echo IP packets as bare packets)\n"
    "                         | ping (answer ICMP echo requests, echo the rest)\n"
    "                         | forward (into a TUN device of its own and back)\n"
    "  --tun NAME             the forward mode's TUN device (default tvxfwd0)\n"
    "  --plain-tun-writes     write every packet to the TUN device on its own (default: TCP runs merged)\n"
    "  --client-ip ADDR       first tunnel address handed out at login (default 10.8.0.2)\n"
    "  --address-per-uid      a new login of an account takes over its earlier session's address\n"
    "  --no-pong              do not answer keep-alives with a notice\n"
    "  --response-pad N       add N opaque bytes to the login answer (N > 1100 fragments it)\n"
    "  --welcome-bytes N      send a notice \"welcome\" of N bytes after each accepted login\n"
    "  --loss P               drop each datagram in and out with probability P\n"
    "  --loss-in P, --loss-out P   the same for one direction\n"
    "  --reorder P            hold a datagram back behind the next one with probability P\n"
    "  --loss-scope S         all | data: which datagrams loss and reordering touch\n"
    "  --seed N               seed of the loss simulation and of the envelope filler\n"
    "  --lifetime S           stop after S seconds (default 60)\n"
    "  --quiet                no event log on stderr\n";

[[noreturn]] void usage_error(const std::string& what) {
  std::cerr << "tvx_access_server: " << what << "\n" << kUsage;
  std::exit(2);
}

// Tries the text as hex without its trailing white space, and otherwise keeps every byte of the
// file, since a raw key may itself end in a byte such as 0x0A. Empty only when the file cannot be
// opened; main checks the length.
std::optional<Bytes> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<Bytes> out;
  std::string trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  if (auto hex = from_hex(trimmed)) out = std::move(hex);
  else out = Bytes(text.begin(), text.end());
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(trimmed.data(), trimmed.size());
  return out;
}

double parse_prob(const std::string& v) {
  char* end = nullptr;
  double p = std::strtod(v.c_str(), &end);
  // Written as a negated range so that NaN, which strtod accepts, is refused as well.
  if (end == v.c_str() || *end != 0 || !(p >= 0.0 && p <= 1.0)) usage_error("bad probability " + v);
  return p;
}

uint64_t parse_uint(const std::string& v) {
  // Only digits pass, because strtoull would also take leading spaces and a sign. Overflow shows
  // up in errno.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) usage_error("bad number " + v);
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
  if (errno) usage_error("bad number " + v);
  return n;
}

// A TUN device of our own, up, non-blocking; its kernel name in `name`.
int open_tun(std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  // Every packet behind a virtio-net header, so a TCP run can be written as one.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The struct starts zeroed and the copy stops one byte short, so the name stays terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // TUNSETIFF goes to the device's own descriptor, but queue length and flags are set through an
  // ordinary socket.
  int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = ctl >= 0 && ioctl(fd, TUNSETIFF, &ifr) == 0;
  if (ok) {
    name = ifr.ifr_name;
    // A longer queue towards us rides out bursts while a batch is in work.
    ifr.ifr_qlen = 4096;
    ioctl(ctl, SIOCSIFTXQLEN, &ifr);
    // Flags are read first because setting them replaces the whole set. The queue length shares
    // its storage with them in ifreq, so this read must come after it.
    ok = ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
  }
  // The close calls below may change errno, and main prints it.
  int err = errno;
  if (ctl >= 0) close(ctl);
  if (!ok) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Big socket buffers, past the system's limit when we may. The receive side
// holds a client's burst of segmented sends while the reader is off the CPU:
// at 8 MiB a UDP flood overflowed it in bursts with the reader half idle.
void size_buffers(int fd) {
  const int receive = 64 << 20, send = 8 << 20;
  // The FORCE form goes past the system's limit but needs a privilege; without it the plain option
  // gets what the limit allows. Both results are otherwise ignored, since smaller buffers still
  // work.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send, sizeof send) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  // Asks the kernel to attach the socket's count of dropped datagrams to received ones, where the
  // received lambda in main picks it up.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

// Processor time of the whole process, all threads together.
uint64_t cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

PeerId peer_of(const sockaddr_in& a) { return (uint64_t{ntohl(a.sin_addr.s_addr)} << 16) | ntohs(a.sin_port); }
sockaddr_in addr_of(PeerId p) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(static_cast<uint32_t>(p >> 16));
  a.sin_port = htons(static_cast<uint16_t>(p));
  return a;
}

}  // namespace

// Reads the options, opens the socket and, in forward mode, the TUN device, then runs until a
// signal or the end of the lifetime and prints the totals. Without a device all work happens on
// this thread. With one, this thread reads the socket and runs the timers, while opening
// datagrams, writing to the device, reading from it, sealing and sending go on beside it. The
// Server and both lossy paths are only touched under server_mu while those threads run.
int main(int argc, char** argv) {
  ServerOptions opts;
  std::optional<Bytes> priv, shuf;
  uint16_t port = 0;
  in_addr host{htonl(INADDR_LOOPBACK)};
  uint64_t lifetime_s = 60;
  double loss_in = 0, loss_out = 0, reorder = 0;
  bool data_only = false, quiet = false;
  uint64_t seed = 1;
  std::string tun_name = "tvxfwd0";
  bool merge_tun_writes = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so an option must call this once; a second call would swallow the
    // next argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--host") {
      if (inet_pton(AF_INET, value().c_str(), &host) != 1) usage_error("bad host: an IPv4 address");
    } else if (a == "--port") {
      uint64_t p = parse_uint(value());
      if (p > 65535) usage_error("bad port");
      port = static_cast<uint16_t>(p);
    } else if (a == "--key-file") {
      priv = read_key_file(value());
      if (!priv) usage_error("cannot read the key file");
    } else if (a == "--key-hex") {
      priv = from_hex(value());
      if (!priv) usage_error("bad key hex");
    } else if (a == "--shuf-key-file") {
      shuf = read_key_file(value());
      if (!shuf) usage_error("cannot read the shuffle key file");
    } else if (a == "--shuf-key") {
      shuf = from_hex(value());
      if (!shuf) usage_error("bad shuffle key hex");
    } else if (a == "--login") {
      std::string m = value();
      if (m == "accept") opts.login = LoginMode::Accept;
      else if (m == "reject") opts.login = LoginMode::Reject;
      else if (m == "wrong-uid") opts.login = LoginMode::WrongUid;
      else if (m == "silent") opts.login = LoginMode::Silent;
      else if (m == "garbage") opts.login = LoginMode::Garbage;
      else if (m == "key-change") opts.login = LoginMode::KeyChange;
      else usage_error("bad login mode " + m);
    } else if (a == "--ret") {
      std::string v = value();
      char* end = nullptr;
      long r = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || r < INT32_MIN || r > INT32_MAX) usage_error("bad result code " + v);
      opts.reject_ret = static_cast<int32_t>(r);
    } else if (a == "--expect-uid") {
      opts.expect_uid = parse_uint(value());
    } else if (a == "--expect-token-file") {
      std::ifstream in(value(), std::ios::binary);
      if (!in) usage_error("cannot read the token file");
      opts.expect_token = Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } else if (a == "--close-after") {
      opts.close_after_ms = parse_uint(value()) * 1000;
    } else if (a == "--close-cmd") {
      uint64_t c = parse_uint(value());
      if (c != 2 && c != 14 && c != 19) usage_error("close command must be 2, 14 or 19");
      opts.close_cmd = static_cast<uint8_t>(c);
    } else if (a == "--session-id") {
      opts.session_id = parse_uint(value());
    } else if (a == "--data") {
      std::string m = value();
      if (m == "echo") opts.data = DataReply::Echo;
      else if (m == "count") opts.data = DataReply::Count;
      else if (m == "raw") opts.data = DataReply::Raw;
      else if (m == "ping") opts.data = DataReply::Ping;
      else if (m == "forward") opts.data = DataReply::Forward;
      else usage_error("bad data mode " + m);
    } else if (a == "--plain-tun-writes") {
      merge_tun_writes = false;
    } else if (a == "--tun") {
      tun_name = value();
      // IFNAMSIZ counts the terminating zero, so a name may have one character less. A percent
      // sign would make the kernel read the name as a pattern.
      if (tun_name.empty() || tun_name.size() >= IFNAMSIZ || tun_name.find_first_of("/ %") != std::string::npos)
        usage_error("bad TUN name " + tun_name);
    } else if (a == "--client-ip") {
      in_addr ip{};
      if (inet_pton(AF_INET, value().c_str(), &ip) != 1) usage_error("bad client address: an IPv4 address");
      opts.first_client_ip = ntohl(ip.s_addr);
      if (opts.first_client_ip == 0) usage_error("bad client address: 0.0.0.0");
    } else if (a == "--response-pad") {
      opts.response_pad = parse_uint(value());
      if (opts.response_pad > 60000) usage_error("response pad too large");
    } else if (a == "--welcome-bytes") {
      opts.welcome_bytes = parse_uint(value());
      if (opts.welcome_bytes > 60000) usage_error("welcome notice too large");
    } else if (a == "--address-per-uid") {
      opts.address_per_uid = true;
    } else if (a == "--no-pong") {
      opts.answer_pings = false;
    } else if (a == "--loss") {
      // Sets both directions, so a later --loss-in or --loss-out changes one of them, while an
      // earlier one is overwritten.
      loss_in = loss_out = parse_prob(value());
    } else if (a == "--loss-in") {
      loss_in = parse_prob(value());
    } else if (a == "--loss-out") {
      loss_out = parse_prob(value());
    } else if (a == "--reorder") {
      reorder = parse_prob(value());
    } else if (a == "--loss-scope") {
      std::string m = value();
      if (m != "all" && m != "data") usage_error("bad loss scope " + m);
      data_only = m == "data";
    } else if (a == "--seed") {
      seed = parse_uint(value());
    } else if (a == "--lifetime") {
      lifetime_s = parse_uint(value());
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      usage_error("unknown option " + a);
    }
  }
  // Checked after the loop, so the order of the options does not matter.
  if (!shuf || (shuf->size() != 16 && shuf->size() != 24 && shuf->size() != 32))
    usage_error("a shuffle key of 16, 24 or 32 bytes is needed");
  if (priv && priv->size() != 32) usage_error("the private key must be 32 bytes");
  if (priv) std::copy(priv->begin(), priv->end(), opts.private_key.begin());
  else opts.private_key = random_key();
  if (priv) OPENSSL_cleanse(priv->data(), priv->size());
  opts.shuf_key = *shuf;
  // Folds both halves into 32 bits and sets the lowest, so the seed is never 0. Seeds 2 and 3
  // therefore both become 3 here, though the lossy paths below still tell them apart.
  opts.seed = static_cast<uint32_t>(seed ^ (seed >> 32)) | 1;

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  size_buffers(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = host;
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  // With port 0 the kernel chose one; reading it back gives the ready line its number.
  socklen_t alen = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
  int tun = -1;
  if (opts.data == DataReply::Forward) {
    tun = open_tun(tun_name);
    if (tun < 0) {
      std::perror(("tvx_access_server: TUN device " + tun_name).c_str());
      return 1;
    }
  }

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  Server server(opts);
  if (!quiet) server.log = [](const std::string& line) { std::cerr << "access-server: " << line << "\n"; };
  // Printed and flushed only after the socket is bound and the device is up, so a test can wait
  // for this line and then send: datagrams arriving before the loop starts wait in the socket.
  std::cout << "ready port=" << ntohs(addr.sin_port) << " pub=" << to_hex(View(server.public_key()));
  if (tun >= 0) std::cout << " tun=" << tun_name;
  std::cout << std::endl;

  // While pending is set, bytes is not yet the datagram; finish fills it in.
  struct Dgram {
    PeerId peer;
    Bytes bytes;
    std::shared_ptr<PendingData> pending;  // its ciphers still to run
  };
  // Seed 1 gives 3 and 4, so the two directions do not repeat each other's draws, yet a run can be
  // repeated with the same seed.
  LossyPath<Dgram> inbound(loss_in, reorder, seed * 2 + 1);
  LossyPath<Dgram> outbound(loss_out, reorder, seed * 2 + 2);
  uint64_t start = now_ms();
  uint64_t end = start + lifetime_s * 1000;
  const uint64_t cpu_start = cpu_ns();

  // Datagrams move in batches of up to kBatch per system call both ways.
  constexpr unsigned kBatch = 64;
  // Larger than any UDP payload, so no datagram is cut short. The 64 slots take 4 MiB together.
  constexpr size_t kSlot = 65536;
  constexpr size_t kControl = CMSG_SPACE(sizeof(uint32_t));
  std::vector<uint8_t> rx_bytes(kBatch * kSlot);
  std::vector<uint8_t> rx_control(kBatch * kControl);
  std::vector<sockaddr_in> rx_from(kBatch);
  std::vector<iovec> rx_iov(kBatch);
  std::vector<mmsghdr> rx_msgs(kBatch);
  // Plain counters without a lock: each role in the threaded mode counts in an Io of its own, and
  // they are added up after the threads have ended.
  struct Io {
    uint64_t udp_in = 0, udp_out = 0, udp_tx_dropped = 0, tun_in = 0, tun_out = 0, tun_write_errors = 0;
    uint64_t tun_merged = 0;  // writes that carried a TCP run
    // The kernel's running total, so it is overwritten with each reading, not added to.
    uint32_t rx_overflow = 0;
  };
  // The server and both simulated paths are shared by the two threads; the
  // system calls run outside the lock, so the kernel's work in one direction
  // overlaps the other's.
  std::mutex server_mu;

  // Takes what the server produced, under the lock.
  auto collect = [&](std::vector<Outgoing>& out, uint64_t now, std::vector<Dgram>& sendq, std::vector<Bytes>* to_tun) {
    // With --loss-scope data, control frames go through marked as not subject to loss or
    // reordering. A call may yield any number of datagrams, since one can be held back and come
    // out behind a later one.
    for (auto& o : out)
      for (auto& d : outbound.pass({o.peer, std::move(o.datagram), std::move(o.pending)}, now, !data_only || o.data))
        sendq.push_back(std::move(d));
    out.clear();
    // The sealing stage passes null here: its packets come from the device, and those for the
    // device are left to the callers that receive datagrams.
    if (to_tun) server.take_forwarded(*to_tun);
  };
  // A device that refuses a merged write gets every packet on its own from then on.
  std::atomic<bool> merging{merge_tun_writes};
  auto write_tun = [&](std::vector<Bytes>& to_tun, Io& io) {
    uint8_t head[kMaxMergedHead];
    std::vector<iovec> iov;
    // No step in the loop header: each branch moves at past the packets it dealt with, whether
    // written or dropped.
    for (size_t at = 0; at < to_tun.size();) {
      const size_t count = merging.load(std::memory_order_relaxed) ? tcp_run(to_tun, at) : 1;
      if (count > 1) {
        const size_t head_length = merged_head(to_tun, at, count, head);
        // The shared head stands in for every packet's own headers, which are skipped. With 20
        // bytes of IPv4 and 32 of TCP header, head_length is 62 and skip 52; three packets of 1500
        // bytes then make a write of 62 + 3 * 1448 = 4406 bytes.
        const size_t skip = head_length - kVnetHeader;
        size_t want = head_length;
        iov.assign(1, {head, head_length});
        for (size_t i = at; i < at + count; ++i) {
          iov.push_back({to_tun[i].data() + skip, to_tun[i].size() - skip});
          want += to_tun[i].size() - skip;
        }
        const ssize_t n = writev(tun, iov.data(), static_cast<int>(iov.size()));
        if (n == static_cast<ssize_t>(want)) {
          io.tun_out += count;
          ++io.tun_merged;
          at += count;
          continue;
        }
        // The device is only full, which says nothing against merging: the run is dropped and
        // counted, and merging stays on.
        if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
          io.tun_write_errors += count;
          at += count;
          continue;
        }
        merging = false;  // the same packets go plainly below
      }
      for (size_t i = at; i < at + count; ++i) {
        // iovec has no const form; writev only reads from it.
        const iovec one[2] = {{const_cast<uint8_t*>(kPlainVnetHeader), kVnetHeader},
                              {to_tun[i].data(), to_tun[i].size()}};
        if (writev(tun, one, 2) == static_cast<ssize_t>(kVnetHeader + to_tun[i].size()))
          ++io.tun_out;
        else
          ++io.tun_write_errors;
      }
      at += count;
    }
    to_tun.clear();
  };
  // Sends the queue; a full socket buffer gets a short wait, then the rest is dropped.
  // Consecutive datagrams of one size to one peer (the last may be shorter)
  // go as one message the kernel cuts up (UDP_SEGMENT), so the way to the
  // client is paid once per run; a refusal turns that off for good and the
  // same datagrams go plainly.
  constexpr size_t kMaxSegments = 64;
  // Keeps a run below the 65,535 bytes an IPv4 packet can have: 54 datagrams of 1200 bytes fit
  // with 64,800, a 55th would not.
  constexpr size_t kMaxSegmentedBytes = 65000;
  // A kernel that does not know the option fails this query, and then every datagram goes as a
  // message of its own from the start.
  std::atomic<bool> segmenting{[&] {
    int v = 0;
    socklen_t len = sizeof v;
    return getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &v, &len) == 0;
  }()};
  // A datagram whose ciphers did not run yet gets them now.
  auto finish = [&](Dgram& d) {
    if (!d.pending) return;
    auto sealed = finish_data(*d.pending, view(opts.shuf_key));
    d.bytes = sealed ? std::move(*sealed) : Bytes{};
    // Makes a second call do nothing. The sealing stage finishes its datagrams on the cipher
    // threads, and send_all calls this again for all of them, which catches those that came
    // straight from the opening thread.
    d.pending.reset();
  };
  // Sends the queue and leaves it in place, sent; the caller clears it.
  auto send_all = [&](std::vector<Dgram>& sendq, Io& io) {
    for (auto& d : sendq) finish(d);
    sockaddr_in to[kBatch];
    // Kept per thread: 64 KiB from the heap on every call cost more than the send's own work.
    thread_local std::vector<iovec> iov(kBatch * kMaxSegments);
    mmsghdr msgs[kBatch];
    size_t count[kBatch];
    // A cmsghdr is written into each row, so the array needs that type's alignment.
    alignas(cmsghdr) uint8_t control[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t at = 0;
    while (at < sendq.size()) {
      const bool segment = segmenting.load(std::memory_order_relaxed);
      unsigned n = 0;
      size_t next = at, used = 0;
      // Each turn builds one message from a run starting at next, until the batch or the queue is
      // used up.
      while (n < kBatch && next < sendq.size()) {
        const Dgram& first = sendq[next];
        const size_t size = first.bytes.size();
        size_t k = 1, bytes = size;
        while (segment && size > 0 && k < kMaxSegments && next + k < sendq.size()) {
          const Dgram& d = sendq[next + k];
          const size_t len = d.bytes.size();
          // The kernel cuts a message at one fixed size, so only the last piece may be shorter.
          // Sizes 1200, 1200, 700 and 1200 give a run of three, and the fourth starts a new
          // message.
          if (d.peer != first.peer || len == 0 || len > size || bytes + len > kMaxSegmentedBytes) break;
          ++k;
          bytes += len;
          if (len < size) break;
        }
        to[n] = addr_of(first.peer);
        // Each message takes the next stretch of iov. At most 64 messages of 64 pieces fit
        // exactly, so the vector never grows and the pointers into it stay good.
        for (size_t j = 0; j < k; ++j) iov[used + j] = {sendq[next + j].bytes.data(), sendq[next + j].bytes.size()};
        msgs[n] = {};
        msgs[n].msg_hdr.msg_name = &to[n];
        msgs[n].msg_hdr.msg_namelen = sizeof to[n];
        msgs[n].msg_hdr.msg_iov = &iov[used];
        msgs[n].msg_hdr.msg_iovlen = k;
        if (k > 1) {
          // The size of the first datagram is the cutting size for the whole run. A single
          // datagram gets no control message and goes out as an ordinary send.
          const uint16_t gso = static_cast<uint16_t>(size);
          msgs[n].msg_hdr.msg_control = control[n];
          msgs[n].msg_hdr.msg_controllen = sizeof control[n];
          cmsghdr* c = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
          c->cmsg_level = IPPROTO_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof gso);
          std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
        }
        count[n++] = k;
        next += k;
        used += k;
      }
      int sent = sendmmsg(fd, msgs, n, 0);
      if (sent > 0) {
        // sendmmsg may stop early and counts messages, not datagrams: with runs of 3 and 1 and a
        // result of 1, at moves by 3 and the rest is built anew.
        for (int m = 0; m < sent; ++m) {
          at += count[m];
          io.udp_out += count[m];
        }
        continue;
      }
      // An error is returned only when not even the first message went, so it concerns count[0].
      // Nothing was sent, and the same datagrams are tried again from at, one per message.
      if (count[0] > 1 && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EMSGSIZE)) {
        segmenting = false;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        pollfd p{fd, POLLOUT, 0};
        // Waits at most 20 ms for room, so a stuck socket holds up its thread only briefly before
        // the rest is counted as dropped.
        if (poll(&p, 1, 20) > 0) continue;
        io.udp_tx_dropped += sendq.size() - at;
        break;
      }
      if (errno == EINTR) continue;
      ++io.udp_tx_dropped;  // this datagram cannot go (no route, refused); the rest may
      ++at;
    }
  };
  auto transmit = [&](std::vector<Dgram>& sendq, Io& io) {
    send_all(sendq, io);
    sendq.clear();
  };

  // Packets from the TUN device to the clients, on a thread of their own;
  // their datagrams leave from a third, since a send pays for the whole way to
  // the client's socket inside the kernel.
  Io tun_io;
  Io send_io;
  Io inline_send_io;  // the sends made by whoever handed them over, one at a time
  Io tun_write_io;
  // Tells the device reader and the sender to finish; set only after the opening stage is gone.
  std::atomic<bool> done{false};
  std::mutex send_mu;
  std::condition_variable send_cv;
  std::vector<Dgram> send_waiting;
  constexpr size_t kSendWaiting = 8192;  // beyond this datagrams are dropped, as by a full queue
  uint64_t send_overflow = 0;
  // A few datagrams that find the sender idle leave from the reader's own
  // thread: a lone echo waits for no wake-up. The sender waits meanwhile.
  constexpr size_t kInlineSends = 4;
  // Guarded by send_mu. Whoever sets it may send without holding the lock, and the other side
  // keeps off until it is cleared, so datagrams from the device leave in order.
  bool sender_busy = false;
  // Datagrams the sender has sent, freed by the sealing thread while its
  // cipher threads (whose heaps hold them) are idle: freeing them on the
  // sender made it wait for those heaps' locks.
  std::vector<Dgram> spent;
  constexpr size_t kSpentMax = 16384;  // beyond this the sender frees them itself
  auto hand_to_sender = [&](std::vector<Dgram>& batch) {
    if (batch.empty()) return;
    {
      std::unique_lock lock(send_mu);
      // The empty queue matters as much as the idle sender: with datagrams still waiting, a new
      // one sent from here would overtake them.
      if (!sender_busy && send_waiting.empty() && batch.size() <= kInlineSends) {
        sender_busy = true;
        lock.unlock();
        transmit(batch, inline_send_io);
        lock.lock();
        sender_busy = false;
        // The sender does not wake for its queue while sender_busy is set, so anything queued
        // during the send needs a notification now.
        const bool more = !send_waiting.empty();
        lock.unlock();
        if (more) send_cv.notify_one();
        return;
      }
      for (auto& d : batch) {
        // A full queue loses the newest datagrams; those already waiting keep their place.
        if (send_waiting.size() >= kSendWaiting) {
          ++send_overflow;
          continue;
        }
        send_waiting.push_back(std::move(d));
      }
    }
    batch.clear();
    send_cv.notify_one();
  };
  std::thread sender;
  std::thread from_tun;
  std::unique_ptr<Pool> ciphers;
  std::unique_ptr<Stage<Bytes>> sealer;
  std::unique_ptr<Stage<Bytes>> tun_writer;
  if (tun >= 0) {
    sender = std::thread([&] {
      pthread_setname_np(pthread_self(), "as-send");
      std::vector<Dgram> batch;
      for (;;) {
        {
          std::unique_lock lock(send_mu);
          // The time limit covers a change made without a notification under the lock, such as
          // done being set: the sender looks again after 10 ms at the latest.
          send_cv.wait_for(lock, std::chrono::milliseconds(10),
                           [&] { return done || (!send_waiting.empty() && !sender_busy); });
          if (send_waiting.empty() || sender_busy) {
            // Reached with done set and nobody sending only when the queue is empty, so what was
            // already queued is sent before the thread ends.
            if (done && !sender_busy) return;
            continue;
          }
          // Takes the whole queue in one step and leaves the empty batch in its place, so the lock
          // is held only for a moment.
          batch.swap(send_waiting);
          sender_busy = true;
        }
        send_all(batch, send_io);
        std::lock_guard lock(send_mu);
        sender_busy = false;
        // Swapping hands the vector over whole. If spent still holds some, the datagrams are moved
        // behind them, and past the limit the clear below frees them on this thread.
        if (spent.empty()) {
          spent.swap(batch);
        } else if (spent.size() + batch.size() <= kSpentMax) {
          std::move(batch.begin(), batch.end(), std::back_inserter(spent));
        }
        batch.clear();
      }
    });
    // Reading the device and sealing what it gave run beside each other.
    // Their ciphers run outside the server's lock, on a few threads at once.
    server.defer_data_sealing = true;
    ciphers = std::make_unique<Pool>("as-cipher", 3);
    sealer = std::make_unique<Stage<Bytes>>("as-seal", 4, 8192, [&](std::vector<Bytes>& packets) {
      std::vector<Outgoing> out;
      std::vector<Dgram> sendq;
      {
        // Taken out under send_mu but freed at the end of this block, with the lock already
        // released and before the cipher threads start on the new packets.
        std::vector<Dgram> sent;
        {
          std::lock_guard lock(send_mu);
          sent.swap(spent);
        }
      }
      const uint64_t now = now_ms();
      {
        std::lock_guard lock(server_mu);
        for (const auto& packet : packets) server.reply(view(packet), now, out);
        collect(out, now, sendq, nullptr);
      }
      // Each call touches only its own element, so the datagrams keep the device's order whichever
      // cipher finishes first.
      ciphers->run(sendq.size(), [&](size_t i) { finish(sendq[i]); });
      hand_to_sender(sendq);
    });
    from_tun = std::thread([&] {
      pthread_setname_np(pthread_self(), "as-from-tun");
      std::vector<Bytes> packets;
      std::vector<uint8_t> buf(kSlot);
      while (!done && !g_stop) {
        pollfd p{tun, POLLIN, 0};
        // The 10 ms limit lets the thread notice done or g_stop on a silent device.
        if (poll(&p, 1, 10) <= 0) continue;
        // At most 256 packets are gathered before they are handed on, so a steady stream from the
        // device cannot hold them back.
        for (unsigned k = 0; k < 4 * kBatch; ++k) {
          ssize_t n = read(tun, buf.data(), buf.size());
          if (n <= 0) break;
          // The device takes no offloads: behind its header every packet is whole.
          if (n <= static_cast<ssize_t>(kVnetHeader)) continue;
          packets.emplace_back(buf.data() + kVnetHeader, buf.data() + n);
        }
        if (packets.empty()) continue;
        tun_io.tun_in += packets.size();
        sealer->hand(packets);
      }
    });
    // The device's writes run the receiving stack's work inside them: beside
    // the reading and opening of the next datagrams.
    tun_writer = std::make_unique<Stage<Bytes>>("as-to-tun", 2, 8192,
                                                [&](std::vector<Bytes>& b) { write_tun(b, tun_write_io); });
  }
  auto to_device = [&](std::vector<Bytes>& to_tun, Io& io) {
    // Without the writer thread the caller writes for itself. In the modes without a device there
    // is nothing to write and the list is empty.
    if (!tun_writer) return write_tun(to_tun, io);
    tun_writer->hand(to_tun);
  };

  Io io;
  std::vector<Outgoing> out;
  std::vector<Dgram> sendq;
  std::vector<Bytes> to_tun;
  uint64_t last_tick = 0;
  // Forwarding: the datagrams read are opened on a thread of their own, so
  // the socket's reads go on meanwhile.
  Io open_io;
  std::unique_ptr<Stage<Dgram>> opener;
  if (tun_writer) {
    // The lock is held a chunk at a time: the socket's reader takes it for
    // its timers after every read, and a stream's whole backlog under the
    // lock would keep it from the socket long enough to overflow it.
    constexpr size_t kOpenChunk = 64;
    opener = std::make_unique<Stage<Dgram>>("as-open", 4, 8192, [&](std::vector<Dgram>& got) {
      std::vector<Outgoing> o;
      std::vector<Dgram> q;
      std::vector<Bytes> t;
      for (size_t at = 0; at < got.size(); at += kOpenChunk) {
        const size_t end = std::min(got.size(), at + kOpenChunk);
        const uint64_t now = now_ms();
        {
          std::lock_guard lock(server_mu);
          for (size_t i = at; i < end; ++i) {
            Dgram& d = got[i];
            // Asked before the datagram is moved into the path, and only when the loss scope needs
            // it, since the answer means opening the envelope.
            const bool subject = !data_only || server.carries_data(view(d.bytes));
            for (auto& g : inbound.pass(std::move(d), now, subject)) server.receive(g.peer, view(g.bytes), now, o);
          }
          collect(o, now, q, &t);
        }
        // Device and socket work come after the lock is released, so the timers and the sealing
        // stage can use the server meanwhile.
        to_device(t, open_io);
        transmit(q, open_io);
      }
    });
  }
  // Datagram i of the last recvmmsg, noting the socket's overflow count.
  auto received = [&](int i) {
    msghdr& h = rx_msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
        std::memcpy(&io.rx_overflow, CMSG_DATA(c), sizeof io.rx_overflow);
    const uint8_t* b = rx_bytes.data() + size_t(i) * kSlot;
    // Copied out because the next recvmmsg writes into the same slots.
    return Dgram{peer_of(rx_from[i]), Bytes(b, b + rx_msgs[i].msg_len), nullptr};
  };
  while (!g_stop) {
    uint64_t now = now_ms();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    // Returns at the first datagram or after 10 ms, so timers keep running on a silent socket.
    poll(&p, 1, 10);
    // Read again because the poll may have slept.
    now = now_ms();
    // At most four batches, 256 datagrams, before the timers get their turn, however busy the
    // socket is.
    for (int round = 0; round < 4; ++round) {
      for (unsigned i = 0; i < kBatch; ++i) {
        rx_iov[i] = {rx_bytes.data() + i * kSlot, kSlot};
        // Set up anew each round, because the kernel writes the real lengths and flags back into
        // these headers.
        rx_msgs[i] = {};
        rx_msgs[i].msg_hdr.msg_name = &rx_from[i];
        rx_msgs[i].msg_hdr.msg_namelen = sizeof rx_from[i];
        rx_msgs[i].msg_hdr.msg_iov = &rx_iov[i];
        rx_msgs[i].msg_hdr.msg_iovlen = 1;
        rx_msgs[i].msg_hdr.msg_control = rx_control.data() + i * kControl;
        rx_msgs[i].msg_hdr.msg_controllen = kControl;
      }
      int n = recvmmsg(fd, rx_msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      io.udp_in += static_cast<uint64_t>(n);
      if (opener) {
        std::vector<Dgram> got;
        got.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) got.push_back(received(i));
        opener->hand(got);
        // A batch that is not full means the socket was empty, which saves a call that would find
        // nothing.
        if (static_cast<unsigned>(n) < kBatch) break;
        continue;
      }
      {
        std::lock_guard lock(server_mu);
        for (int i = 0; i < n; ++i) {
          Dgram d = received(i);
          bool subject = !data_only || server.carries_data(view(d.bytes));
          for (auto& got : inbound.pass(std::move(d), now, subject)) server.receive(got.peer, view(got.bytes), now, out);
        }
        collect(out, now, sendq, &to_tun);
      }
      to_device(to_tun, io);
      transmit(sendq, io);
      if (static_cast<unsigned>(n) < kBatch) break;
    }
    {
      std::lock_guard lock(server_mu);
      // Lets out datagrams held back for reordering, which would otherwise wait for a next one
      // that may never come.
      for (auto& got : inbound.flush(now)) server.receive(got.peer, view(got.bytes), now, out);
      // Several turns can fall within one millisecond; the timers run once for each.
      if (now != last_tick) {
        server.tick(now, out);
        last_tick = now;
      }
      collect(out, now, sendq, &to_tun);
      for (auto& d : outbound.flush(now)) sendq.push_back(std::move(d));
    }
    to_device(to_tun, io);
    transmit(sendq, io);
  }
  uint64_t stage_dropped = 0;
  // Read before the reset, which destroys the stage along with its count.
  if (opener) stage_dropped += opener->dropped();
  // Goes first because it feeds the device writer and the server, which must both still be there
  // while it empties.
  opener.reset();  // opens what it still holds
  done = true;
  // The device reader hands packets to the sealing stage, so it must have ended before that stage
  // is destroyed.
  if (from_tun.joinable()) from_tun.join();
  if (sealer) stage_dropped += sealer->dropped();
  sealer.reset();  // seals what it still holds for the sender
  send_cv.notify_one();
  if (sender.joinable()) sender.join();
  // Its producers, the opening stage and the main loop, are finished by now. Packets it had no
  // room for count as write errors.
  if (tun_writer) io.tun_write_errors += tun_writer->dropped();
  tun_writer.reset();
  // All threads have ended, so the separate counters and the server's statistics can be read
  // without a lock.
  io.tun_out += tun_write_io.tun_out + open_io.tun_out;
  io.tun_merged += tun_write_io.tun_merged + open_io.tun_merged;
  io.tun_write_errors += open_io.tun_write_errors;
  io.udp_out += open_io.udp_out;
  io.udp_tx_dropped += open_io.udp_tx_dropped;
  io.tun_write_errors += tun_write_io.tun_write_errors;
  io.udp_out += tun_io.udp_out + send_io.udp_out + inline_send_io.udp_out;
  io.udp_tx_dropped += tun_io.udp_tx_dropped + send_io.udp_tx_dropped + inline_send_io.udp_tx_dropped + send_overflow +
                       stage_dropped;
  io.tun_in += tun_io.tun_in;
  auto st = server.stats();
  const uint64_t cpu = cpu_ns() - cpu_start;
  // Packets of both directions. With 2 seconds of processor time and 400,000 packets, the line
  // reports 5000 ns per packet and a ceiling of 200,000 packets per second; a zero divisor prints
  // 0 instead.
  const uint64_t packets = st.packets_in + st.packets_out;
  std::cout << st.line() << " sim_dropped_in=" << inbound.dropped() << " sim_dropped_out=" << outbound.dropped()
            << " sim_reordered=" << inbound.reordered() + outbound.reordered() << " udp_in=" << io.udp_in
            << " udp_out=" << io.udp_out << " udp_rx_overflow=" << io.rx_overflow
            << " udp_tx_dropped=" << io.udp_tx_dropped << " tun_in=" << io.tun_in << " tun_out=" << io.tun_out
            << " tun_write_errors=" << io.tun_write_errors << " tun_merged=" << io.tun_merged << " cpu_ms=" << cpu / 1000000
            << " cpu_ns_per_packet=" << (packets ? cpu / packets : 0)
            << " ceiling_packets_per_s=" << (cpu ? packets * 1000000000u / cpu : 0) << std::endl;
  if (!quiet) std::cerr << "access-server: stopped\n";
  if (tun >= 0) close(tun);
  close(fd);
  return 0;
}
