// The encrypted I/O queue on kio, over a host device of the test's own that
// keeps its bytes in memory and can fail or slow down a chosen transfer.
#include "driver/cipher_queue/cipher_io_queue.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/cipher_queue/driver_pool.h"
#include "driver/volume/volume_header.h"

namespace Norvane::driver {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kHeaderArea = 3072;
constexpr uint64_t kHostSize = (4 << 20) + kHeaderArea;

struct Transfer {
  bool write;
  uint64_t offset;
  uint32_t length;
};

// The host: a disk or container in memory.
struct TestHost {
  std::mutex mutex;
  Bytes bytes;
  std::vector<Transfer> log;
  int failAt = 0;  // 1-based transfer number, 0 = none
  NTSTATUS failStatus = STATUS_IO_DEVICE_ERROR;
  std::chrono::milliseconds delay{0};
  std::atomic<int> entered{0};  // transfers that reached the host, slow or not
};
TestHost* g_host = nullptr;

NTSTATUS HostDispatch(kio::DeviceObject*, kio::Irp* irp) {
  auto& s = irp->stack;
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
  if (s.majorFunction == kio::IRP_MJ_READ || s.majorFunction == kio::IRP_MJ_WRITE) {
    ++g_host->entered;
    if (g_host->delay.count()) std::this_thread::sleep_for(g_host->delay);
    std::lock_guard lock(g_host->mutex);
    bool write = s.majorFunction == kio::IRP_MJ_WRITE;
    g_host->log.push_back({write, uint64_t(s.readWrite.byteOffset), s.readWrite.length});
    uint64_t end = uint64_t(s.readWrite.byteOffset) + s.readWrite.length;
    if (int(g_host->log.size()) == g_host->failAt) {
      status = g_host->failStatus;
    } else if (end > g_host->bytes.size()) {
      status = STATUS_END_OF_FILE;
    } else {
      uint8_t* at = g_host->bytes.data() + s.readWrite.byteOffset;
      if (write) std::memcpy(at, irp->userBuffer, s.readWrite.length);
      else std::memcpy(irp->userBuffer, at, s.readWrite.length);
      information = s.readWrite.length;
    }
  }
  irp->ioStatus = {status, information};
  kio::IoCompleteRequest(irp);
  return status;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 9));
  return b;
}

// XTS-AES-256 of whole units by OpenSSL, unit n's tweak being n.
Bytes XtsEncrypt(const Bytes& key, const uint8_t* data, size_t length, uint64_t firstUnit) {
  Bytes out(data, data + length);
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(evp, EVP_aes_256_xts(), nullptr, key.data(), nullptr);
  for (size_t u = 0; u < length / 512; ++u) {
    uint8_t iv[16] = {};
    uint64_t unit = firstUnit + u;
    for (int i = 0; i < 8; ++i) iv[i] = uint8_t(unit >> (8 * i));
    int n = 0;
    EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(evp, &out[u * 512], &n, &out[u * 512], 512);
  }
  EVP_CIPHER_CTX_free(evp);
  return out;
}

// One read or write sent to the queue.
struct Request {
  std::unique_ptr<kio::Irp> irp = kio::IoAllocateIrp();
  Bytes data;
  NTSTATUS enqueued = STATUS_PENDING;
  int completions = 0;
  size_t hostTransfersAtCompletion = 0;

  NTSTATUS Wait() {
    if (enqueued != STATUS_PENDING) return enqueued;
    irp->completed.Wait();
    return irp->ioStatus.status;
  }
  bool Done() const { return irp->completed.IsSet(); }
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = &host_;
    host_.bytes.assign(kHostSize, 0);
    hostDriver_.majorFunction.fill(HostDispatch);
    ASSERT_EQ(STATUS_SUCCESS, kio::IoCreateDevice(&hostDriver_, 0, u"\\Device\\QueueTestHost",
                                                  kio::FILE_DEVICE_DISK, 0, false, &hostDevice_));
    key_ = Pattern(64, 99);
    context_ = NewCryptoContext();
    context_->algorithm = 1;
    context_->mode = kModeXts;
    ASSERT_TRUE(SetupXtsKeys(*context_, key_.data()));
    context_->dataAreaOffset = kHeaderArea;
  }

  void TearDown() override {
    queue_.Stop();
    host_file_.Close();
    FreeCryptoContext(context_);
    kio::IoDeleteDevice(hostDevice_);
    g_host = nullptr;
    EXPECT_TRUE(kio::PoolUsageAll().empty()) << "pool blocks left after the test";
  }

  // A queue in volume mode over the host opened by handle.
  void StartVolume() {
    ASSERT_EQ(STATUS_SUCCESS, kio::KFile::Open(u"\\Device\\QueueTestHost", kio::GENERIC_READ | kio::GENERIC_WRITE,
                                               kio::FILE_SHARE_READ, 0, host_file_));
    queue_.cryptoContext = context_.get();
    queue_.hostHandle = &host_file_;
    queue_.volumeSize = kHostSize - kHeaderArea;
    ASSERT_EQ(STATUS_SUCCESS, queue_.Start());
  }

  void StartFilter(uint64_t first, uint64_t last) {
    queue_.filterMode = true;
    queue_.cryptoContext = context_.get();
    queue_.lowerDevice = hostDevice_;
    queue_.removeLock = &removeLock_;
    queue_.areaFirst = first;
    queue_.areaLast = last;
    ASSERT_EQ(STATUS_SUCCESS, queue_.Start());
  }

  // Sent to the queue as Submit does, or first offered to ServeHere.
  std::unique_ptr<Request> Submit(bool write, uint64_t offset, uint32_t length, Bytes data = {},
                                  bool* servedHere = nullptr) {
    auto r = std::make_unique<Request>();
    r->data = data.empty() ? Bytes(length, 0xEE) : std::move(data);
    r->irp->stack.majorFunction = write ? kio::IRP_MJ_WRITE : kio::IRP_MJ_READ;
    r->irp->stack.readWrite = {length, int64_t(offset)};
    r->irp->userBuffer = r->data.data();
    Request* raw = r.get();
    kio::IoSetCompletionRoutine(r->irp.get(), [raw](kio::Irp*) {
      ++raw->completions;
      std::lock_guard lock(g_host->mutex);
      raw->hostTransfersAtCompletion = g_host->log.size();
    });
    if (servedHere) *servedHere = queue_.ServeHere(r->irp.get());
    if (!servedHere || !*servedHere) r->enqueued = queue_.Enqueue(r->irp.get());
    return r;
  }

  Bytes HostBytes(uint64_t offset, size_t length) {
    std::lock_guard lock(host_.mutex);
    return Bytes(host_.bytes.begin() + offset, host_.bytes.begin() + offset + length);
  }

  TestHost host_;
  kio::DriverObject hostDriver_{u"\\Driver\\QueueTestHost"};
  kio::DeviceObject* hostDevice_ = nullptr;
  kio::KFile host_file_;
  kio::RemoveLock removeLock_;
  Bytes key_;
  CryptoContextPtr context_;
  CipherIoQueue queue_;
};

TEST_F(QueueTest, OneMebibyteWriteIsFourFragmentsAndOneCompletion) {
  StartVolume();
  Bytes plain = Pattern(1 << 20, 1);
  auto write = Submit(true, 0, 1 << 20, plain);
  ASSERT_EQ(STATUS_PENDING, write->enqueued);
  ASSERT_EQ(STATUS_SUCCESS, write->Wait());
  EXPECT_EQ(1u << 20, write->irp->ioStatus.information);
  EXPECT_EQ(1, write->completions);
  EXPECT_EQ(4u, write->hostTransfersAtCompletion);  // completed after the fourth fragment
  ASSERT_EQ(4u, host_.log.size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(host_.log[i].write);
    EXPECT_EQ(kHeaderArea + i * kFragmentSize, host_.log[i].offset);
    EXPECT_EQ(kFragmentSize, host_.log[i].length);
  }
  // Ciphertext with unit = host offset / 512: the volume's first unit is 6.
  EXPECT_EQ(XtsEncrypt(key_, plain.data(), plain.size(), 6), HostBytes(kHeaderArea, plain.size()));
  EXPECT_EQ(Bytes(kHeaderArea, 0), HostBytes(0, kHeaderArea));

  // Reads decrypt, including one that starts inside a fragment boundary.
  auto read = Submit(false, 0, 1 << 20);
  ASSERT_EQ(STATUS_SUCCESS, read->Wait());
  EXPECT_EQ(plain, read->data);
  auto middle = Submit(false, kFragmentSize - 1024, 4096);
  ASSERT_EQ(STATUS_SUCCESS, middle->Wait());
  EXPECT_EQ(Bytes(plain.begin() + kFragmentSize - 1024, plain.begin() + kFragmentSize + 3072), middle->data);
  queue_.Stop();
  EXPECT_EQ(1u << 20, queue_.BytesWritten());
  EXPECT_EQ((1u << 20) + 4096, queue_.BytesRead());
}

TEST_F(QueueTest, RefusesMisalignedEmptyAndOutOfRangeRequests) {
  StartVolume();
  uint64_t volumeSize = kHostSize - kHeaderArea;
  struct Case {
    uint64_t offset;
    uint32_t length;
    NTSTATUS status;
  } cases[] = {
      {0, 0, STATUS_INVALID_PARAMETER},
      {100, 512, STATUS_INVALID_PARAMETER},
      {0, 100, STATUS_INVALID_PARAMETER},
      {volumeSize - 4096, 4096 + 512, STATUS_INVALID_PARAMETER},  // one unit past the end
      {volumeSize - 4096, 4096, STATUS_SUCCESS},                  // ends at the end
      {~uint64_t{0} - 511, 1024, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    for (bool write : {false, true}) {
      auto r = Submit(write, c.offset, c.length);
      EXPECT_EQ(c.status, r->Wait()) << c.offset << "+" << c.length;
      if (c.status != STATUS_SUCCESS) {
        EXPECT_EQ(0u, r->irp->ioStatus.information);
      }
    }
  }
  size_t transfers = host_.log.size();
  EXPECT_EQ(2u, transfers);  // only the two that fit reached the host

  auto flush = std::make_unique<kio::Irp>();
  flush->stack.majorFunction = kio::IRP_MJ_FLUSH_BUFFERS;
  EXPECT_EQ(STATUS_INVALID_PARAMETER, queue_.Enqueue(flush.get()));
  auto unmapped = Submit(false, 0, 512);
  ASSERT_EQ(STATUS_SUCCESS, unmapped->Wait());
  unmapped->irp = kio::IoAllocateIrp();
  unmapped->irp->stack.majorFunction = kio::IRP_MJ_READ;
  unmapped->irp->stack.readWrite = {512, 0};
  unmapped->enqueued = queue_.Enqueue(unmapped->irp.get());
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, unmapped->Wait());
  auto cancelled = kio::IoAllocateIrp();
  Bytes buffer(512);
  cancelled->stack.majorFunction = kio::IRP_MJ_READ;
  cancelled->stack.readWrite = {512, 0};
  cancelled->userBuffer = buffer.data();
  cancelled->cancel = true;
  ASSERT_EQ(STATUS_PENDING, queue_.Enqueue(cancelled.get()));
  cancelled->completed.Wait();
  EXPECT_EQ(STATUS_CANCELLED, cancelled->ioStatus.status);
}

TEST_F(QueueTest, HostFailureInTheSecondFragment) {
  StartVolume();
  Bytes plain = Pattern(1 << 20, 2);
  ASSERT_EQ(STATUS_SUCCESS, Submit(true, 0, 1 << 20, plain)->Wait());
  host_.log.clear();

  host_.failAt = 2;
  auto read = Submit(false, 0, 1 << 20);
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, read->Wait());
  EXPECT_EQ(0u, read->irp->ioStatus.information);
  EXPECT_EQ(2u, host_.log.size());  // the later fragments were not read
  // Nothing of the failed fragment or the later ones reached the caller.
  EXPECT_TRUE(std::all_of(read->data.begin() + kFragmentSize, read->data.end(), [](uint8_t b) { return b == 0xEE; }));

  // A write that fails in its second fragment writes nothing after it.
  host_.log.clear();
  host_.failAt = 2;
  Bytes other = Pattern(1 << 20, 3);
  auto write = Submit(true, 0, 1 << 20, other);
  EXPECT_EQ(STATUS_IO_DEVICE_ERROR, write->Wait());
  EXPECT_EQ(0u, write->irp->ioStatus.information);
  EXPECT_EQ(2u, host_.log.size());
  EXPECT_EQ(XtsEncrypt(key_, plain.data() + 2 * kFragmentSize, 2 * kFragmentSize, 6 + 2 * kFragmentSize / 512),
            HostBytes(kHeaderArea + 2 * kFragmentSize, 2 * kFragmentSize));
  host_.failAt = 0;
  queue_.Stop();
  EXPECT_EQ(1u << 20, queue_.BytesWritten());  // failed requests are not counted
  EXPECT_EQ(0u, queue_.BytesRead());
}

TEST_F(QueueTest, EveryAllocationFailureFailsTheRequestWhole) {
  StartVolume();
  // The request record, then one record per fragment.
  for (int n = 1; n <= 5; ++n) {
    host_.log.clear();
    kio::FailPoolAllocationAt(n);
    auto write = Submit(true, 0, 1 << 20, Pattern(1 << 20, 4));
    NTSTATUS status = write->Wait();
    kio::FailPoolAllocationAt(0);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status) << n;
    EXPECT_EQ(0u, write->irp->ioStatus.information);
    EXPECT_EQ(size_t(n > 1 ? n - 2 : 0), host_.log.size()) << n;
  }
  auto read = Submit(false, 0, 4096);
  EXPECT_EQ(STATUS_SUCCESS, read->Wait());
}

TEST_F(QueueTest, EveryThreadCreationFailureFailsTheStartCleanly) {
  ASSERT_EQ(STATUS_SUCCESS, kio::KFile::Open(u"\\Device\\QueueTestHost", kio::GENERIC_READ | kio::GENERIC_WRITE,
                                             kio::FILE_SHARE_READ, 0, host_file_));
  queue_.cryptoContext = context_.get();
  queue_.hostHandle = &host_file_;
  queue_.volumeSize = kHostSize - kHeaderArea;
  // Helpers, readers and the three queue threads: a failure at any of them.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  int n = 1;
  for (; n < 32 && status == STATUS_INSUFFICIENT_RESOURCES; ++n) {
    kio::FailThreadCreationAt(n);
    status = queue_.Start();
    kio::FailThreadCreationAt(0);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
      EXPECT_TRUE(kio::PoolUsageAll().empty()) << n;
    }
  }
  ASSERT_EQ(STATUS_SUCCESS, status) << n;
  // Four readers and the three queue threads at least were each failed once.
  EXPECT_GT(n, 8);
  auto write = Submit(true, 0, 1 << 20, Pattern(1 << 20, 5));
  EXPECT_EQ(STATUS_SUCCESS, write->Wait());
}

TEST_F(QueueTest, PauseTimesOutUnderALongRequestAndHoldsTheNextOne) {
  StartVolume();
  host_.delay = 150ms;
  auto write = Submit(true, 0, 1 << 20, Pattern(1 << 20, 5));
  EXPECT_EQ(STATUS_UNSUCCESSFUL, queue_.PauseWhenIdle(50));
  EXPECT_FALSE(queue_.IsPaused());
  EXPECT_TRUE(queue_.IsRunning());
  EXPECT_EQ(STATUS_SUCCESS, write->Wait());

  host_.delay = 0ms;
  ASSERT_EQ(STATUS_SUCCESS, queue_.PauseWhenIdle(1000));
  EXPECT_TRUE(queue_.IsPaused());
  auto held = Submit(false, 0, 4096);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(held->Done());
  queue_.Resume();
  EXPECT_EQ(STATUS_SUCCESS, held->Wait());
}

TEST_F(QueueTest, StopDrainsAndThenRefuses) {
  StartVolume();
  host_.delay = 20ms;
  std::vector<std::unique_ptr<Request>> requests;
  for (int i = 0; i < 4; ++i) requests.push_back(Submit(i % 2 == 0, uint64_t(i) << 20, 1 << 19));
  queue_.Stop();
  EXPECT_FALSE(queue_.IsRunning());
  for (auto& r : requests) {
    EXPECT_TRUE(r->Done());
    EXPECT_EQ(STATUS_SUCCESS, r->irp->ioStatus.status);
  }
  EXPECT_EQ(STATUS_DEVICE_NOT_READY, Submit(false, 0, 512)->enqueued);
}

TEST_F(QueueTest, FilterEncryptsOnlyTheCurrentArea) {
  host_.bytes.assign(4 << 20, 0);
  StartFilter(0x100000, 0x1FFFFF);
  Bytes plain = Pattern(0x200000, 6);
  auto write = Submit(true, 0, 0x200000, plain);
  ASSERT_EQ(STATUS_SUCCESS, write->Wait());
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 0x100000), HostBytes(0, 0x100000));
  EXPECT_EQ(XtsEncrypt(key_, plain.data() + 0x100000, 0x100000, 2048), HostBytes(0x100000, 0x100000));
  auto read = Submit(false, 0, 0x200000);
  ASSERT_EQ(STATUS_SUCCESS, read->Wait());
  EXPECT_EQ(plain, read->data);

  // Without an area, requests go down untouched.
  queue_.areaFirst = kNoArea;
  queue_.areaLast = kNoArea;
  Bytes raw = Pattern(4096, 7);
  ASSERT_EQ(STATUS_SUCCESS, Submit(true, 0x300000, 4096, raw)->Wait());
  EXPECT_EQ(raw, HostBytes(0x300000, 4096));
  // A request holds the remove lock until it is wholly finished, which is
  // just after its completion: after the stop none is.
  queue_.Stop();
  EXPECT_EQ(0x200000u + 4096, queue_.BytesWritten());
  EXPECT_EQ(0, removeLock_.Holders());
}

TEST_F(QueueTest, HiddenVolumeProtectionSticksAfterTheFirstRefusedWrite) {
  // The hidden volume's data sit at host offset 2 MiB + 3072.
  context_->protectHiddenVolume = 1;
  context_->hiddenVolumeOffset = (2 << 20) + kHeaderArea;
  StartVolume();
  Bytes data = Pattern(4096, 8);
  ASSERT_EQ(STATUS_SUCCESS, Submit(true, 0, 4096, data)->Wait());
  size_t before = host_.log.size();
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Submit(true, (2 << 20) - 2048, 4096, data)->Wait());
  EXPECT_EQ(1u, context_->protectedWriteSeen);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, Submit(true, 0, 4096, data)->Wait());  // sticks
  EXPECT_EQ(before, host_.log.size());  // nothing of a refused write reached the host
  auto read = Submit(false, 0, 4096);
  ASSERT_EQ(STATUS_SUCCESS, read->Wait());
  EXPECT_EQ(data, read->data);
}

}  // namespace
}  // namespace Norvane::driver

namespace Norvane::driver {
namespace {

// Reads beside the pipeline keep the order of arrival against writes: a read
// before a write finds the old bytes, a read after it the new ones, even
// while the host is slow and everything is in flight at once.
TEST_F(QueueTest, ReadsAndWritesKeepTheirOrderOfArrival) {
  StartVolume();
  // The write lands on the read's second fragment while its first is still
  // on its way.
  Bytes before = Pattern(2 * kFragmentSize, 11), after = Pattern(kFragmentSize, 12);
  ASSERT_EQ(STATUS_SUCCESS, Submit(true, 0, 2 * kFragmentSize, before)->Wait());
  host_.delay = 30ms;
  auto first = Submit(false, 0, 2 * kFragmentSize);
  auto write = Submit(true, kFragmentSize, kFragmentSize, after);
  auto second = Submit(false, 0, 2 * kFragmentSize);
  auto third = Submit(false, kFragmentSize + 4096, 4096);
  EXPECT_EQ(STATUS_SUCCESS, first->Wait());
  EXPECT_EQ(STATUS_SUCCESS, write->Wait());
  EXPECT_EQ(STATUS_SUCCESS, second->Wait());
  EXPECT_EQ(STATUS_SUCCESS, third->Wait());
  EXPECT_EQ(before, first->data);
  Bytes now(before.begin(), before.begin() + kFragmentSize);
  now.insert(now.end(), after.begin(), after.end());
  EXPECT_EQ(now, second->data);
  EXPECT_EQ(Bytes(after.begin() + 4096, after.begin() + 8192), third->data);
  EXPECT_EQ(XtsEncrypt(key_, now.data(), now.size(), kHeaderArea / 512), HostBytes(kHeaderArea, now.size()));
}

// A write that finds the queue idle is served whole on its caller's thread:
// it completes once both its fragments and the flush are on the host, and
// what comes meanwhile (a read of the same bytes, another write) waits in
// the pipeline and reaches the host after it.
TEST_F(QueueTest, AWriteServedOnItsCallersThreadGoesBeforeWhatComesAfter) {
  queue_.transfersOnCallerThread = true;
  StartVolume();
  const Bytes first = Pattern(2 * kFragmentSize, 21), second = Pattern(kFragmentSize, 22);
  host_.delay = 30ms;
  bool servedHere = false;
  std::unique_ptr<Request> here;
  std::thread caller([&] { here = Submit(true, 0, 2 * kFragmentSize, first, &servedHere); });
  while (host_.entered.load() == 0) std::this_thread::sleep_for(1ms);
  bool laterServedHere = true;
  auto read = Submit(false, 0, 2 * kFragmentSize, {}, &laterServedHere);
  EXPECT_FALSE(laterServedHere);
  auto later = Submit(true, 0, kFragmentSize, second, &laterServedHere);
  EXPECT_FALSE(laterServedHere);
  caller.join();
  ASSERT_TRUE(servedHere);
  EXPECT_EQ(STATUS_SUCCESS, here->Wait());
  EXPECT_EQ(2u * kFragmentSize, here->irp->ioStatus.information);
  EXPECT_EQ(1, here->completions);
  EXPECT_LE(2u, here->hostTransfersAtCompletion);  // both its fragments were on the host
  EXPECT_EQ(STATUS_SUCCESS, read->Wait());
  EXPECT_EQ(STATUS_SUCCESS, later->Wait());
  EXPECT_EQ(first, read->data);
  Bytes now = first;
  std::copy(second.begin(), second.end(), now.begin());
  EXPECT_EQ(XtsEncrypt(key_, now.data(), now.size(), kHeaderArea / 512), HostBytes(kHeaderArea, now.size()));
  ASSERT_EQ(5u, host_.log.size());
  EXPECT_TRUE(host_.log[0].write && host_.log[1].write);
  EXPECT_EQ(kHeaderArea, host_.log[0].offset);
  EXPECT_EQ(kHeaderArea + kFragmentSize, host_.log[1].offset);

  // Served here or not, a write is refused by the same rules, and a paused
  // queue serves nothing here.
  host_.delay = 0ms;
  auto misaligned = Submit(true, 100, 512, {}, &servedHere);
  EXPECT_TRUE(servedHere);
  EXPECT_EQ(STATUS_INVALID_PARAMETER, misaligned->Wait());
  EXPECT_EQ(0u, misaligned->irp->ioStatus.information);
  EXPECT_EQ(5u, host_.log.size());
  ASSERT_EQ(STATUS_SUCCESS, queue_.PauseWhenIdle(1000));
  auto held = Submit(true, 0, 512, {}, &servedHere);
  EXPECT_FALSE(servedHere);
  queue_.Resume();
  EXPECT_EQ(STATUS_SUCCESS, held->Wait());
  queue_.Stop();
  EXPECT_EQ(3u * kFragmentSize + 512, queue_.BytesWritten());
}

}  // namespace
}  // namespace Norvane::driver
