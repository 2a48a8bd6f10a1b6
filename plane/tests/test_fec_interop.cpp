// Our FEC engine against the stand-in access server's, an independent reading
// of the same wire format written without our code.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "access_server/fec.h"
#include "fec.h"

namespace {

using tvx::fec::Bytes;

// The standard fixes mt19937's sequence, so the same length and seed give the same bytes on every
// platform; each byte is the low eight bits of one draw.
Bytes packet_of(std::size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes p(len);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  return p;
}

// Same packets in, same frames out: headers, numbering and parity bytes.
TEST(FecInterop, EncodersProduceIdenticalFrames) {
  tvx::fec::Fec ours;
  tvx::access::Fec theirs;
  for (int i = 0; i < 200; ++i) {
    // Lengths jump about and include the empty packet: i = 0 gives 0, i = 40 gives 1480, i = 41
    // wraps to 1517 % 1500 = 17.
    const Bytes p = packet_of(static_cast<std::size_t>((i * 37) % 1500), static_cast<unsigned>(i));
    // Both engines are kept for the whole run and get the same clock before encoding, so a
    // difference can come neither from time nor from earlier input.
    ours.tick(static_cast<std::uint64_t>(i) * 10);
    theirs.tick(static_cast<std::uint64_t>(i) * 10);
    auto a = ours.encode(p);
    ASSERT_TRUE(a.ok());
    const auto b = theirs.encode(p);
    ASSERT_EQ(*a, b) << "packet " << i;
  }
}

// Common face for the two engines, so that the lossy test can put either one at either end of a
// direction.
struct Side {
  virtual ~Side() = default;
  virtual void tick(std::uint64_t now) = 0;
  virtual std::vector<Bytes> encode(const Bytes& p) = 0;
  virtual std::vector<Bytes> decode(const Bytes& f) = 0;
  virtual std::optional<Bytes> report() = 0;
  virtual int smoothed() const = 0;
  virtual std::pair<int, int> setting() const = 0;
};

struct Ours : Side {
  tvx::fec::Fec fec;
  void tick(std::uint64_t now) override { fec.tick(now); }
  std::vector<Bytes> encode(const Bytes& p) override { return *fec.encode(p); }
  std::vector<Bytes> decode(const Bytes& f) override {
    auto r = fec.decode(f);
    EXPECT_TRUE(r.ok());
    // A refused frame marks the test failed but yields an empty list, so the run goes on.
    return r.ok() ? *r : std::vector<Bytes>{};
  }
  std::optional<Bytes> report() override { return fec.take_loss_report(); }
  int smoothed() const override { return fec.smoothed_loss(); }
  std::pair<int, int> setting() const override { return {fec.setting().data, fec.setting().parity}; }
};

struct Theirs : Side {
  tvx::access::Fec fec;
  void tick(std::uint64_t now) override { fec.tick(now); }
  std::vector<Bytes> encode(const Bytes& p) override { return fec.encode(p); }
  std::vector<Bytes> decode(const Bytes& f) override {
    auto r = fec.decode(f);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<Bytes>{};
  }
  std::optional<Bytes> report() override { return fec.take_loss_report(); }
  int smoothed() const override { return fec.smoothed(); }
  std::pair<int, int> setting() const override { return {fec.setting().first, fec.setting().second}; }
};

// Both directions over a seeded link losing 20%, loss reports included.
TEST(FecInterop, LossyLinkBothWays) {
  Ours ours;
  Theirs theirs;
  std::mt19937 rng(77);
  std::bernoulli_distribution lose(0.2);
  struct Dir {
    Side* from;
    Side* to;
    std::vector<Bytes> sent, got;
  };
  // Both directions share the same two engines: each encodes for one direction and decodes for the
  // other, with loss reports crossing in between.
  Dir up{&ours, &theirs, {}, {}}, down{&theirs, &ours, {}, {}};
  std::uint64_t now = 0;
  for (int i = 0; i < 8000; ++i) {
    now += 2;
    for (Dir* d : {&up, &down}) {
      Side* back_to = d->from;
      // Up packets use odd seeds and down packets even ones (i = 5 gives 11 and 10). No seed
      // repeats, which the duplicate check below relies on.
      const Bytes pkt = packet_of(40 + static_cast<std::size_t>(i % 1200), static_cast<unsigned>(2 * i + (d == &up)));
      d->from->tick(now);
      d->to->tick(now);
      d->sent.push_back(pkt);
      for (const auto& f : d->from->encode(pkt)) {
        if (lose(rng)) continue;
        auto got = d->to->decode(f);
        d->got.insert(d->got.end(), got.begin(), got.end());
        // The report crosses the lossy link too. The loss draw happens only when there is a
        // report, so a change in reporting shifts the whole seeded loss pattern.
        if (auto rep = d->to->report(); rep && !lose(rng)) {
          back_to->tick(now);
          EXPECT_TRUE(back_to->decode(*rep).empty());
        }
      }
    }
  }
  for (Dir* d : {&up, &down}) {
    // Recovered packets may arrive late, so order is not compared; std::includes needs both lists
    // sorted.
    std::vector<Bytes> sent = d->sent, got = d->got;
    std::sort(sent.begin(), sent.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(std::includes(sent.begin(), sent.end(), got.begin(), got.end())) << "a packet came out altered";
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "duplicate delivery";
    // Without recovery about 80% would arrive, so passing 93% takes packets rebuilt from parity.
    EXPECT_GT(static_cast<double>(d->got.size()) / static_cast<double>(d->sent.size()), 0.93);
  }
  for (const Side* s : {static_cast<const Side*>(&ours), static_cast<const Side*>(&theirs)}) {
    EXPECT_GE(s->smoothed(), 16);
    EXPECT_LE(s->smoothed(), 30);
    const auto st = s->setting();
    EXPECT_TRUE(st == std::make_pair(7, 3) || st == std::make_pair(6, 4));
  }
}

}  // namespace
