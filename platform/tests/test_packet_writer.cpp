#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <thread>

#include "platform/buffer_pool.h"
#include "platform/packet_writer.h"
#include "support/packet_writer_support.h"

namespace tvx::platform {
namespace {

using namespace std::chrono_literals;

// Generous: these waits only guard against a hang, they never measure speed.
constexpr auto kWait = 20s;

Bytes packet(int n) { return Bytes{0x45, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

int number(const Bytes& p) { return p[1] << 8 | p[2]; }

// A device whose first write blocks until released, so what the caller hands
// over meanwhile meets a queue the thread does not drain.
struct HeldDevice {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<int> written;
  // Answers of the writes by packet number; absent means written.
  std::vector<std::pair<int, int>> answers;

  int write(const Bytes& p) {
    std::unique_lock lock(mu);
    if (!entered) {
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, kWait, [&] { return released; });
    }
    for (auto [n, err] : answers)
      if (n == number(p)) return err;
    written.push_back(number(p));
    return 0;
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

std::vector<Bytes> packets(int from, int count) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) out.push_back(packet(from + i));
  return out;
}

TEST(PacketWriter, KeepsTheOrderAndDropsWhatFindsTheQueueFull) {
  struct Case {
    std::size_t capacity;
    std::vector<int> batches;  // sizes of the batches handed over while the first write is held
    std::size_t dropped;
  };
  const Case cases[] = {
      {4, {4}, 0},         // exactly full
      {4, {5}, 1},         // one too many
      {4, {2, 2, 3}, 3},   // full across batches; the later packets go
      {1, {1, 1, 1}, 2},   // a queue of one
      {16, {3, 20}, 7},    // a batch that overflows part-way
      {8, {}, 0},          // only the held packet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.batches.size() << " batches");
    HeldDevice device;
    std::vector<int> want{0};
    {
      PacketWriter writer(c.capacity, one_by_one([&](const Bytes& p) { return device.write(p); }));
      ASSERT_TRUE(writer.submit({packet(0)}));
      ASSERT_TRUE(device.wait_entered());
      int next = 1;
      for (int size : c.batches) {
        EXPECT_TRUE(writer.submit(packets(next, size)));
        for (int i = next; i < next + size; ++i)
          if (want.size() < c.capacity + 1) want.push_back(i);
        next += size;
      }
      EXPECT_EQ(writer.dropped(), c.dropped);
      device.release();
      ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
      // Once drained, the queue takes a full batch again.
      EXPECT_TRUE(writer.submit(packets(1000, static_cast<int>(c.capacity))));
      for (int i = 0; i < static_cast<int>(c.capacity); ++i) want.push_back(1000 + i);
    }  // the destructor writes what was handed over
    EXPECT_EQ(device.written, want);
  }
}

// Packets from the process's pool go back to it once written or dropped,
// never while the device still writes them: a buffer handed out again then
// would be overwritten under the write.
TEST(PacketWriter, PooledPacketsGoBackOnlyOnceWrittenOrDropped) {
  struct Case {
    std::size_t capacity;
    int held;      // handed over while the first write is held
    int dropped;
  };
  const Case cases[] = {{8, 4, 0}, {2, 5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.held << " held");
    BufferPool& pool = packet_buffers();
    std::vector<Bytes> spare;
    pool.take(pool.kept(), spare);  // an empty pool: what comes back is counted
    const auto pooled = [&](int n) {
      const Bytes p = packet(n);
      return pool.copy(p.data(), p.size());
    };
    HeldDevice device;
    std::vector<int> seen_under_write;  // packet numbers read back while writing
    PacketWriter writer(c.capacity, one_by_one([&](const Bytes& p) {
      const int err = device.write(p);
      seen_under_write.push_back(number(p));
      return err;
    }));
    std::vector<Bytes> first;  // pushed, not listed: a list would copy the buffer
    first.push_back(pooled(0));
    ASSERT_TRUE(writer.submit(std::move(first)));
    ASSERT_TRUE(device.wait_entered());
    std::vector<Bytes> batch;
    for (int i = 1; i <= c.held; ++i) batch.push_back(pooled(i));
    ASSERT_TRUE(writer.submit(std::move(batch)));
    // Only the dropped ones are back while the first write is held.
    EXPECT_EQ(pool.kept(), static_cast<std::size_t>(c.dropped));
    device.release();
    ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
    EXPECT_EQ(pool.kept(), static_cast<std::size_t>(1 + c.held));
    std::vector<int> want;
    for (int i = 0; i <= c.held - c.dropped; ++i) want.push_back(i);
    EXPECT_EQ(seen_under_write, want);
    pool.give(spare);
  }
}

TEST(PacketWriter, AFailedWriteIsReportedOnceByTheNextCall) {
  struct Case {
    int err;
    bool reported;  // a failure, not a drop
  };
  const Case cases[] = {{EIO, true}, {EINVAL, true}, {EBADF, true}, {EAGAIN, false}, {ENOBUFS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    HeldDevice device;
    device.answers = {{2, c.err}};
    PacketWriter writer(8, one_by_one([&](const Bytes& p) { return device.write(p); }));
    ASSERT_TRUE(writer.submit(packets(0, 4)));
    device.release();
    ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
    EXPECT_EQ(writer.submit({packet(4)}), !c.reported);
    EXPECT_TRUE(writer.submit({packet(5)}));
    ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
    EXPECT_EQ(writer.dropped(), c.reported ? 0u : 1u);
    EXPECT_EQ(device.written, (std::vector<int>{0, 1, 3, 4, 5}));
  }
}

// A few packets that find the writer with nothing to do are written on the
// caller's thread before submit returns; more, or any while the thread
// writes, go to the thread behind what it has, in order.
TEST(PacketWriter, AFewPacketsOnAnIdleWriterAreWrittenByTheCaller) {
  HeldDevice device;
  std::mutex mu;
  std::vector<std::thread::id> writers;
  PacketWriter writer(
      64,
      one_by_one([&](const Bytes& p) {
        {
          std::lock_guard lock(mu);
          writers.push_back(std::this_thread::get_id());
        }
        return number(p) >= 10 ? device.write(p) : (device.written.push_back(number(p)), 0);
      }),
      2);
  const auto me = std::this_thread::get_id();
  ASSERT_TRUE(writer.submit({packet(0)}));
  ASSERT_TRUE(writer.submit(packets(1, 2)));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(writers, (std::vector<std::thread::id>{me, me, me})) << "written by the caller, before submit returned";
  }
  EXPECT_EQ(device.written, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(writer.submit(packets(3, 3)));  // more than two: the thread's
  ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
  ASSERT_TRUE(writer.submit({packet(6)}, false));  // kept from the caller: the thread's
  ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
  // The thread holds packet 10 in a write; a lone one meanwhile queues behind.
  ASSERT_TRUE(writer.submit(packets(10, 3)));
  ASSERT_TRUE(device.wait_entered());
  ASSERT_TRUE(writer.submit({packet(13)}));
  device.release();
  ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
  EXPECT_EQ(device.written, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13}));
  std::lock_guard lock(mu);
  ASSERT_EQ(writers.size(), 11u);
  for (std::size_t i = 3; i < 11; ++i) EXPECT_NE(writers[i], me) << "write " << i << " went to the thread";
}

// A packet right behind another is no lone one: it goes to the thread, whose
// batches a device may write merged, even though the thread had nothing to do.
TEST(PacketWriter, OnlyAPacketAfterAQuietSpellIsWrittenByTheCaller) {
  std::mutex mu;
  std::vector<std::thread::id> writers;
  PacketWriter writer(
      64,
      one_by_one([&](const Bytes&) {
        std::lock_guard lock(mu);
        writers.push_back(std::this_thread::get_id());
        return 0;
      }),
      2, std::chrono::hours(1));
  ASSERT_TRUE(writer.submit({packet(0)}));  // the first after a long quiet
  ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
  ASSERT_TRUE(writer.submit({packet(1)}));
  ASSERT_TRUE(PacketWriterTestAccess::wait_idle(writer, kWait));
  std::lock_guard lock(mu);
  ASSERT_EQ(writers.size(), 2u);
  EXPECT_EQ(writers[0], std::this_thread::get_id());
  EXPECT_NE(writers[1], std::this_thread::get_id());
}

}  // namespace
}  // namespace tvx::platform
