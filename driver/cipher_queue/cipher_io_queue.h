// The encrypted I/O queue of a volume or a disk filter: reads and writes are
// cut into fragments of at most 256 KiB, encrypted on the way to the host
// and decrypted on the way back, by three threads (main, I/O, completion)
// that keep the order of arrival. One fragment's transfer overlaps the next
// one's encryption through two alternating staging buffers; reads are
// decrypted in the caller's buffer. While no write waits, volume reads skip
// the pipeline: a few reader threads serve them side by side, each read
// wholly on the one thread that serves it, and a write that comes reaches
// the host only after the reads before it. A write that finds nothing
// outstanding may be served whole on the thread that brings it; whatever
// comes after it reaches the host only after it. In the pipeline, the
// cipher work of a large read fragment is shared with a few helper threads;
// a read that is the last fragment of its request is finished by the I/O
// thread itself when the completion thread has nothing before it.
//
// Volume mode: the host is a container file or partition opened by handle;
// request offsets are volume offsets, moved to host offsets, and every byte
// is encrypted. Filter mode: the host is the disk below; only the part of a
// request inside the current encrypted area is encrypted, and without an
// area requests pass down untouched.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/cipher_queue/cipher_helpers.h"
#include "driver/volume/crypto_modes.h"
#include "platform/kio/file_io.h"
#include "platform/kio/io.h"
#include "platform/kio/pool.h"
#include "platform/kio/remove_lock.h"
#include "platform/kio/sync.h"
#include "platform/kio/system_thread.h"

namespace Norvane::driver {

inline constexpr uint32_t kFragmentSize = 0x40000;
inline constexpr uint64_t kNoArea = ~uint64_t{0};

struct QueueRequest;
struct QueueFragment;

class CipherIoQueue {
 public:
  // The queue's partners, set before Start.
  kio::DeviceObject* device = nullptr;
  VolumeCryptoContext* cryptoContext = nullptr;
  // Volume mode.
  kio::KFile* hostHandle = nullptr;
  uint64_t volumeSize = 0;
  // Filter mode.
  bool filterMode = false;
  kio::DeviceObject* lowerDevice = nullptr;
  kio::FileObject* lowerFile = nullptr;
  kio::RemoveLock* removeLock = nullptr;
  // The disk's current encrypted area, first and last byte; kNoArea in both
  // when there is none. Read by the main thread for each request.
  std::atomic<uint64_t> areaFirst{kNoArea};
  std::atomic<uint64_t> areaLast{kNoArea};

  CipherIoQueue() = default;
  ~CipherIoQueue();
  CipherIoQueue(const CipherIoQueue&) = delete;
  CipherIoQueue& operator=(const CipherIoQueue&) = delete;

  [[nodiscard]] NTSTATUS Start();
  // Volume mode: reads and writes may be served on the thread that brings
  // them (set before Start, for a host that never needs a thread of ours to
  // answer).
  bool transfersOnCallerThread = false;

  // STATUS_PENDING when taken; otherwise the status to complete the IRP with.
  [[nodiscard]] NTSTATUS Enqueue(kio::Irp* irp);
  // Serves and completes a read or write on the calling thread when its
  // place in the order allows (a read: no write before it; a write: nothing
  // outstanding at all); false when the caller should Enqueue it instead.
  [[nodiscard]] bool ServeHere(kio::Irp* irp);
  // Waits until no request is outstanding and holds the main thread before
  // its next request. timeoutMs 0 waits without limit; STATUS_UNSUCCESSFUL
  // when the time passes first (the queue then runs on).
  [[nodiscard]] NTSTATUS PauseWhenIdle(uint32_t timeoutMs);
  void Resume();
  bool IsPaused() const { return paused_.load(); }
  bool IsRunning() const { return started_ && !stopPending_.load(); }
  // Waits until no request is outstanding, then ends the threads and frees
  // the buffers. A stopped queue is not started again.
  void Stop();

  uint64_t BytesRead() const { return bytesRead_.load(); }
  uint64_t BytesWritten() const { return bytesWritten_.load(); }

 private:
  void MainThread();
  void IoThread();
  void CompletionThread();
  void Serve(QueueRequest* request);
  // Completes the IRP of a request that no fragment was sent for.
  void Refuse(QueueRequest* request, NTSTATUS status);
  void CompleteRequest(QueueRequest* request);
  // Releases what a finished request holds; `count` adds its bytes to the
  // totals first (CompleteRequest counts before it completes).
  void FinishRequest(QueueRequest* request, bool count);
  void CountBytes(QueueRequest* request);
  void ReleaseFragmentBuffer(uint8_t* buffer);
  void FragmentOutOfFlight(QueueFragment* fragment);
  void CountDown();
  uint64_t FirstUnitOf(uint64_t hostOffset) const;
  void StopThreads();
  // In place; with `from`, the units are first copied from there.
  // `mayShare`: a lone read's units may be shared with the helpers.
  void CryptUnits(bool encrypt, uint8_t* buffer, uint64_t firstUnit, uint64_t units,
                  const uint8_t* from = nullptr, bool mayShare = true);
  void FinishRead(QueueFragment* fragment);
  // Checks a request and gives its host offset; false when it was refused.
  bool Admit(QueueRequest* request, uint64_t& offset);
  // The same checks; the refusal's status, or success.
  NTSTATUS Check(QueueRequest* request, uint64_t& offset);
  void ReaderThread();
  void ServeRead(QueueRequest* request);
  void DirectReadDone();
  bool ServeWriteHere(kio::Irp* irp);
  void ServeWrite(QueueRequest* request);
  // The pipeline's transfers wait while a write is served on its caller's
  // thread.
  void WaitForWriteHere();
  void WriteHereDone();

  bool started_ = false;
  std::unique_ptr<kio::SystemThread> mainThread_, ioThread_, completionThread_;
  kio::SpinLock mainLock_, ioLock_, completionLock_;
  std::deque<QueueRequest*> mainList_;
  std::deque<QueueFragment*> ioList_, completionList_;
  kio::KEvent mainEvent_{kio::EventType::Synchronization};
  kio::KEvent ioEvent_{kio::EventType::Synchronization};
  kio::KEvent completionEvent_{kio::EventType::Synchronization};
  kio::PoolBlock bufferA_, bufferB_;
  kio::KEvent bufferAFree_{kio::EventType::Synchronization, true};
  kio::KEvent bufferBFree_{kio::EventType::Synchronization, true};
  bool lastUsedA_ = false;
  CipherHelpers helpers_;
  // Read fragments handed to the completion thread and not yet finished.
  std::atomic<int32_t> completionBacklog_{0};
  // Volume reads served beside the pipeline while no write waits.
  static constexpr int kReaders = 4;
  std::vector<std::unique_ptr<kio::SystemThread>> readers_;
  std::mutex readersLock_;
  std::condition_variable readerWork_;
  std::deque<QueueRequest*> readerList_;  // under readersLock_
  bool stopReaders_ = false;              // under readersLock_
  std::atomic<int32_t> directReads_{0};
  kio::KEvent directReadsIdle_{kio::EventType::Synchronization};
  std::atomic<int32_t> writesOutstanding_{0};
  // A write served on its caller's thread, with a staging buffer of its own.
  kio::PoolBlock bufferHere_;
  std::atomic<int32_t> writesHere_{0};
  kio::KEvent writeHereDone_{kio::EventType::Synchronization};
  std::atomic<int32_t> outstanding_{0};
  kio::KEvent idleEvent_{kio::EventType::Synchronization};
  kio::KEvent fragmentDone_{kio::EventType::Synchronization};
  std::atomic<uint64_t> bytesRead_{0}, bytesWritten_{0};
  std::atomic<bool> stopThreads_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> pausePending_{false};
  std::atomic<bool> stopPending_{true};
  kio::KEvent resumeEvent_{kio::EventType::Synchronization};
};

}  // namespace Norvane::driver
