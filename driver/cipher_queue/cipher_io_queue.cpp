#include "driver/cipher_queue/cipher_io_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/cipher_queue/driver_pool.h"
#include "platform/kio/bug_check.h"

namespace Norvane::driver {

using namespace std::chrono_literals;

struct QueueRequest {
  kio::Irp* irp = nullptr;
  bool write = false;
  uint32_t length = 0;
  uint64_t offset = 0;
  std::atomic<NTSTATUS> status{STATUS_SUCCESS};  // keeps the first failure
  std::atomic<int32_t> fragmentsInFlight{0};

  void Fail(NTSTATUS s) {
    NTSTATUS expected = STATUS_SUCCESS;
    status.compare_exchange_strong(expected, s);
  }
  bool Failed() const { return !NT_SUCCESS(status.load()); }
};

struct QueueFragment {
  QueueRequest* request = nullptr;
  bool last = false;
  uint64_t offset = 0;  // host or disk offset
  uint32_t length = 0;
  uint32_t partStart = 0;  // the part to encrypt or decrypt, relative to the fragment
  uint32_t partLength = 0;
  uint8_t* buffer = nullptr;
  uint8_t* caller = nullptr;
};

namespace {
// Bug-check sites (first parameter of bug check 0x29).
constexpr uint64_t kSiteForeignBuffer = 0x301;
}  // namespace

CipherIoQueue::~CipherIoQueue() { Stop(); }

NTSTATUS CipherIoQueue::Start() {
  if (started_) return STATUS_INVALID_PARAMETER;
  stopThreads_ = false;
  idleEvent_.Clear();
  fragmentDone_.Clear();
  resumeEvent_.Clear();
  bufferA_ = kio::PoolBlock(kFragmentSize, kPoolTag);
  bufferB_ = kio::PoolBlock(kFragmentSize, kPoolTag);
  if (!bufferA_ || !bufferB_) {
    bufferA_.Reset();
    bufferB_.Reset();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (transfersOnCallerThread && !filterMode) {
    bufferHere_ = kio::PoolBlock(kFragmentSize, kPoolTag);
    if (!bufferHere_) {
      bufferA_.Reset();
      bufferB_.Reset();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  bufferAFree_.Set();
  bufferBFree_.Set();
  stopReaders_ = false;
  NTSTATUS status = helpers_.Start(int(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1)));
  for (int i = 0; NT_SUCCESS(status) && !filterMode && i < kReaders; ++i) {
    std::unique_ptr<kio::SystemThread> reader;
    status = kio::SystemThread::Create([this] { ReaderThread(); }, reader);
    if (NT_SUCCESS(status)) readers_.push_back(std::move(reader));
  }
  if (NT_SUCCESS(status)) status = kio::SystemThread::Create([this] { MainThread(); }, mainThread_);
  if (NT_SUCCESS(status)) status = kio::SystemThread::Create([this] { IoThread(); }, ioThread_);
  if (NT_SUCCESS(status))
    status = kio::SystemThread::Create([this] { CompletionThread(); }, completionThread_);
  if (!NT_SUCCESS(status)) {
    StopThreads();
    bufferA_.Reset();
    bufferB_.Reset();
    bufferHere_.Reset();
    return status;
  }
  started_ = true;
  stopPending_ = false;
  return STATUS_SUCCESS;
}

NTSTATUS CipherIoQueue::Enqueue(kio::Irp* irp) {
  ++outstanding_;
  if (stopPending_.load()) {
    CountDown();
    return STATUS_DEVICE_NOT_READY;
  }
  if (filterMode) {
    NTSTATUS status = removeLock->Acquire();
    if (!NT_SUCCESS(status)) {
      CountDown();
      return status;
    }
  }
  auto* request = PoolNew<QueueRequest>();
  uint8_t major = irp->stack.majorFunction;
  if (!request || (major != kio::IRP_MJ_READ && major != kio::IRP_MJ_WRITE)) {
    if (request) PoolDelete(request);
    if (filterMode) removeLock->Release();
    CountDown();
    return request ? STATUS_INVALID_PARAMETER : STATUS_INSUFFICIENT_RESOURCES;
  }
  request->irp = irp;
  request->write = major == kio::IRP_MJ_WRITE;
  request->length = irp->stack.readWrite.length;
  request->offset = uint64_t(irp->stack.readWrite.byteOffset);
  kio::IoMarkIrpPending(irp);
  if (request->write) {
    ++writesOutstanding_;
  } else if (!filterMode && !paused_.load() && !pausePending_.load()) {
    // A read while no write is waiting or on its way needs no place in the
    // order: it goes to a reader at once, beside the other readers. A write
    // that comes meanwhile reaches the host only after it (IoThread).
    ++directReads_;
    if (writesOutstanding_.load() == 0) {
      {
        std::lock_guard lock(readersLock_);
        readerList_.push_back(request);
      }
      readerWork_.notify_one();
      return STATUS_PENDING;
    }
    DirectReadDone();
  }
  {
    kio::SpinLockGuard lock(mainLock_);
    mainList_.push_back(request);
  }
  mainEvent_.Set();
  return STATUS_PENDING;
}

bool CipherIoQueue::ServeHere(kio::Irp* irp) {
  if (!transfersOnCallerThread || filterMode) return false;
  if (irp->stack.majorFunction == kio::IRP_MJ_WRITE) return ServeWriteHere(irp);
  if (irp->stack.majorFunction != kio::IRP_MJ_READ) return false;
  ++outstanding_;
  ++directReads_;
  QueueRequest* request = nullptr;
  if (!stopPending_.load() && !paused_.load() && !pausePending_.load() && writesOutstanding_.load() == 0)
    request = PoolNew<QueueRequest>();
  if (!request) {
    DirectReadDone();
    CountDown();
    return false;
  }
  request->irp = irp;
  request->length = irp->stack.readWrite.length;
  request->offset = uint64_t(irp->stack.readWrite.byteOffset);
  kio::IoMarkIrpPending(irp);
  ServeRead(request);
  return true;
}

bool CipherIoQueue::ServeWriteHere(kio::Irp* irp) {
  // Announced before it counts: a read that arrives once it counts sees a
  // write before it and takes its place in the pipeline.
  ++writesOutstanding_;
  ++writesHere_;
  int32_t none = 0;
  QueueRequest* request = nullptr;
  const bool counted = !stopPending_.load() && !paused_.load() && !pausePending_.load() &&
                       outstanding_.compare_exchange_strong(none, 1);
  if (counted) request = PoolNew<QueueRequest>();
  if (!request) {
    --writesOutstanding_;
    WriteHereDone();
    if (counted) CountDown();
    return false;
  }
  request->irp = irp;
  request->write = true;
  request->length = irp->stack.readWrite.length;
  request->offset = uint64_t(irp->stack.readWrite.byteOffset);
  kio::IoMarkIrpPending(irp);
  ServeWrite(request);
  return true;
}

void CipherIoQueue::WriteHereDone() {
  if (--writesHere_ == 0) writeHereDone_.Set();
}

void CipherIoQueue::WaitForWriteHere() {
  while (writesHere_.load() > 0) (void)writeHereDone_.Wait(10ms);
}

// Nothing was outstanding when it came, so nothing is before it; whatever
// comes meanwhile waits in the pipeline until it is on the host.
void CipherIoQueue::ServeWrite(QueueRequest* request) {
  uint64_t offset = 0;
  NTSTATUS admitted = request->irp->cancel.load() ? STATUS_CANCELLED : Check(request, offset);
  if (!NT_SUCCESS(admitted)) request->Fail(admitted);
  // The pipeline's fragments and failure rule; one flush for the whole.
  const uint8_t* caller = request->irp->userBuffer;
  uint8_t* staging = bufferHere_.data();
  for (uint32_t at = 0; at < request->length && !request->Failed(); at += kFragmentSize) {
    const uint32_t size = std::min(request->length - at, kFragmentSize);
    CryptUnits(true, staging, FirstUnitOf(offset + at), size / kDataUnitSize, caller + at);
    uint32_t moved = 0;
    NTSTATUS status = hostHandle->WriteUnflushed(offset + at, staging, size, &moved);
    if (NT_SUCCESS(status) && moved != size) status = STATUS_END_OF_FILE;
    if (NT_SUCCESS(status) && at + size == request->length) status = hostHandle->Flush();
    if (!NT_SUCCESS(status)) request->Fail(status);
  }
  WriteHereDone();
  CompleteRequest(request);
}

NTSTATUS CipherIoQueue::PauseWhenIdle(uint32_t timeoutMs) {
  pausePending_ = true;
  kio::Timeout timeout;
  if (timeoutMs) timeout = std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (outstanding_.load() > 0) {
      if (idleEvent_.Wait(timeout) != STATUS_SUCCESS) {
        pausePending_ = false;
        return STATUS_UNSUCCESSFUL;
      }
    }
    resumeEvent_.Clear();
    paused_ = true;
    if (outstanding_.load() == 0) {
      pausePending_ = false;
      return STATUS_SUCCESS;
    }
    paused_ = false;
    resumeEvent_.Set();
  }
}

void CipherIoQueue::Resume() {
  paused_ = false;
  resumeEvent_.Set();
}

void CipherIoQueue::Stop() {
  if (!started_) return;
  stopPending_ = true;
  // A paused queue could never drain.
  Resume();
  // The idle event is signalled when the count reaches 0; the short waits
  // also cover a count that reached 0 just before stop pending was seen.
  while (outstanding_.load() > 0) (void)idleEvent_.Wait(50ms);
  StopThreads();
  bufferA_.Reset();
  bufferB_.Reset();
  bufferHere_.Reset();
  started_ = false;
}

void CipherIoQueue::StopThreads() {
  stopThreads_ = true;
  resumeEvent_.Set();
  mainEvent_.Set();
  mainThread_.reset();
  ioEvent_.Set();
  ioThread_.reset();
  completionEvent_.Set();
  completionThread_.reset();
  {
    std::lock_guard lock(readersLock_);
    stopReaders_ = true;
  }
  readerWork_.notify_all();
  for (auto& reader : readers_) reader->Wait();
  readers_.clear();
  helpers_.Stop();
}

void CipherIoQueue::CryptUnits(bool encrypt, uint8_t* buffer, uint64_t firstUnit, uint64_t units,
                               const uint8_t* from, bool mayShare) {
  const VolumeCryptoContext& ctx = *cryptoContext;
  auto work = [&](uint64_t first, uint64_t count) {
    uint8_t* at = buffer + first * kDataUnitSize;
    // Each slice is copied where it is encrypted, while it is in the cache.
    if (from) std::memcpy(at, from + first * kDataUnitSize, count * kDataUnitSize);
    if (encrypt) EncryptSectors(at, firstUnit + first, count, ctx);
    else DecryptSectors(at, firstUnit + first, count, ctx);
  };
  // Shared only by a read that is alone: beside others the cores have work
  // already, and sharing would add hand-offs and wait for helpers that may
  // not get a core. A write waits for the host far longer than its cipher
  // work takes, so waking helpers for it costs more than it saves.
  if (!mayShare || encrypt || outstanding_.load(std::memory_order_relaxed) > 1) work(0, units);
  else helpers_.Run(units, work);
}

void CipherIoQueue::CountDown() {
  if (--outstanding_ == 0 && (pausePending_.load() || stopPending_.load())) idleEvent_.Set();
}

uint64_t CipherIoQueue::FirstUnitOf(uint64_t hostOffset) const {
  return hostOffset / kDataUnitSize + (cryptoContext->bootScope ? cryptoContext->firstDataUnit : 0);
}

void CipherIoQueue::MainThread() {
  for (;;) {
    mainEvent_.Wait();
    for (;;) {
      {
        kio::SpinLockGuard lock(mainLock_);
        if (mainList_.empty()) break;
      }
      while (paused_.load() && !stopThreads_.load()) (void)resumeEvent_.Wait(100ms);
      QueueRequest* request;
      {
        kio::SpinLockGuard lock(mainLock_);
        request = mainList_.front();
        mainList_.pop_front();
      }
      Serve(request);
    }
    if (stopThreads_.load()) return;
  }
}

void CipherIoQueue::Refuse(QueueRequest* request, NTSTATUS status) {
  request->Fail(status);
  CompleteRequest(request);
}

void CipherIoQueue::CompleteRequest(QueueRequest* request) {
  NTSTATUS status = request->status.load();
  request->irp->ioStatus = {status, NT_SUCCESS(status) ? request->length : 0u};
  // Counted before the completion, so that whoever waits for the request
  // sees it in the totals.
  CountBytes(request);
  kio::IoCompleteRequest(request->irp);
  FinishRequest(request, false);
}

void CipherIoQueue::CountBytes(QueueRequest* request) {
  if (!request->Failed()) (request->write ? bytesWritten_ : bytesRead_) += request->length;
}

void CipherIoQueue::FinishRequest(QueueRequest* request, bool count) {
  if (count) CountBytes(request);
  if (request->write) --writesOutstanding_;
  if (filterMode) removeLock->Release();
  PoolDelete(request);
  // Last, so that a count of 0 means every request is wholly done.
  CountDown();
}

bool CipherIoQueue::Admit(QueueRequest* request, uint64_t& offset) {
  const NTSTATUS status = Check(request, offset);
  if (NT_SUCCESS(status)) return true;
  Refuse(request, status);
  return false;
}

NTSTATUS CipherIoQueue::Check(QueueRequest* request, uint64_t& offset) {
  offset = request->offset;
  const uint32_t length = request->length;
  if (length == 0 || length % kDataUnitSize || offset % kDataUnitSize ||
      (!filterMode && (offset > volumeSize || length > volumeSize - offset)))
    return STATUS_INVALID_PARAMETER;
  if (!filterMode) {
    VolumeCryptoContext& ctx = *cryptoContext;
    offset += ctx.hiddenVolume ? ctx.hiddenVolumeOffset : ctx.dataAreaOffset;
    if (request->write && ctx.protectHiddenVolume) {
      if (ctx.protectedWriteSeen) return STATUS_INVALID_PARAMETER;
      uint64_t first = ctx.hiddenVolumeOffset;
      uint64_t last = ctx.dataAreaOffset + volumeSize - 1025;
      if (offset <= last && offset + length - 1 >= first) {
        ctx.protectedWriteSeen = 1;
        return STATUS_INVALID_PARAMETER;
      }
    }
  }
  return request->irp->userBuffer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void CipherIoQueue::DirectReadDone() {
  if (--directReads_ == 0) directReadsIdle_.Set();
}

void CipherIoQueue::ReaderThread() {
  for (;;) {
    QueueRequest* request;
    {
      std::unique_lock lock(readersLock_);
      readerWork_.wait(lock, [this] { return stopReaders_ || !readerList_.empty(); });
      if (readerList_.empty()) return;
      request = readerList_.front();
      readerList_.pop_front();
    }
    ServeRead(request);
  }
}

// Off the host and no longer counted as a direct read before it completes:
// the queue may be gone once its last request has.
// All on this thread, with no hand-off: while a fragment is decrypted, the
// host file's own read-ahead brings in what follows.
void CipherIoQueue::ServeRead(QueueRequest* request) {
  uint64_t offset = 0;
  NTSTATUS admitted = request->irp->cancel.load() ? STATUS_CANCELLED : Check(request, offset);
  if (!NT_SUCCESS(admitted)) request->Fail(admitted);
  // The same fragments as the pipeline's, and the same rule: the first
  // failure ends the request.
  uint8_t* caller = request->irp->userBuffer;
  for (uint32_t at = 0; at < request->length && !request->Failed(); at += kFragmentSize) {
    const uint32_t size = std::min(request->length - at, kFragmentSize);
    uint32_t moved = 0;
    NTSTATUS status = hostHandle->Read(offset + at, caller + at, size, &moved);
    if (NT_SUCCESS(status) && moved != size) status = STATUS_END_OF_FILE;
    if (!NT_SUCCESS(status)) request->Fail(status);
    else CryptUnits(false, caller + at, FirstUnitOf(offset + at), size / kDataUnitSize, nullptr, false);
  }
  DirectReadDone();
  CompleteRequest(request);
}

void CipherIoQueue::Serve(QueueRequest* request) {
  kio::Irp* irp = request->irp;
  if (irp->cancel.load()) return Refuse(request, STATUS_CANCELLED);

  uint64_t areaFirst = this->areaFirst.load();
  uint64_t areaLast = this->areaLast.load();
  if (filterMode && areaFirst == kNoArea) {
    // Nothing on this disk is encrypted: the request goes down as it came.
    kio::IoSetCompletionRoutine(irp, [this, request](kio::Irp* done) {
      request->status = done->ioStatus.status;
      FinishRequest(request, true);
    });
    irp->stack.fileObject = lowerFile;
    kio::IoCallDriver(lowerDevice, irp);
    return;
  }

  uint64_t offset = 0;
  if (!Admit(request, offset)) return;
  const uint32_t length = request->length;

  uint8_t* caller = irp->userBuffer;
  uint32_t remaining = length;
  while (remaining > 0) {
    // Writes are encrypted in a staging buffer, never in the caller's data;
    // reads come from the host straight into the caller's buffer and are
    // decrypted there.
    const bool write = request->write;
    bool useA = false;
    if (write) {
      useA = !lastUsedA_;
      lastUsedA_ = useA;
    }
    auto* fragment = PoolNew<QueueFragment>();
    if (!fragment) {
      while (request->fragmentsInFlight.load() > 0) (void)fragmentDone_.Wait(50ms);
      return Refuse(request, STATUS_INSUFFICIENT_RESOURCES);
    }
    uint32_t size = std::min(remaining, kFragmentSize);
    fragment->request = request;
    fragment->last = remaining == size;
    fragment->offset = offset;
    fragment->length = size;
    fragment->caller = caller;
    fragment->buffer = !write ? caller : useA ? bufferA_.data() : bufferB_.data();
    if (!filterMode) {
      fragment->partLength = size;
    } else {
      uint64_t first = std::max(offset, areaFirst);
      uint64_t last = std::min(offset + size - 1, areaLast);
      if (first <= last) {
        fragment->partStart = uint32_t(first - offset);
        fragment->partLength = uint32_t((last - first + 1) / kDataUnitSize * kDataUnitSize);
      }
    }
    if (write && (useA ? bufferAFree_ : bufferBFree_).Wait() != STATUS_SUCCESS)
      kio::KeBugCheckEx(kio::SECURITY_SYSTEM, kSiteForeignBuffer, 1, 0, 0);
    if (write && fragment->partStart == 0 && fragment->partLength == size) {
      CryptUnits(true, fragment->buffer, FirstUnitOf(offset), size / kDataUnitSize, caller);
    } else if (write) {
      std::memcpy(fragment->buffer, caller, size);
      if (fragment->partLength)
        CryptUnits(true, fragment->buffer + fragment->partStart, FirstUnitOf(offset + fragment->partStart),
                   fragment->partLength / kDataUnitSize);
    }
    ++request->fragmentsInFlight;
    {
      kio::SpinLockGuard lock(ioLock_);
      ioList_.push_back(fragment);
    }
    ioEvent_.Set();
    caller += size;
    offset += size;
    remaining -= size;
  }
}

void CipherIoQueue::ReleaseFragmentBuffer(uint8_t* buffer) {
  if (buffer == bufferA_.data()) bufferAFree_.Set();
  else if (buffer == bufferB_.data()) bufferBFree_.Set();
  else kio::KeBugCheckEx(kio::SECURITY_SYSTEM, kSiteForeignBuffer, 0, 0, 0);
}

void CipherIoQueue::FragmentOutOfFlight(QueueFragment* fragment) {
  --fragment->request->fragmentsInFlight;
  fragmentDone_.Set();
}

void CipherIoQueue::IoThread() {
  for (;;) {
    ioEvent_.Wait();
    for (;;) {
      QueueFragment* fragment;
      {
        kio::SpinLockGuard lock(ioLock_);
        if (ioList_.empty()) break;
        fragment = ioList_.front();
        ioList_.pop_front();
      }
      QueueRequest* request = fragment->request;
      bool write = request->write;
      if (!request->Failed()) {
        NTSTATUS status;
        uint64_t done = 0;
        if (filterMode) {
          status = kio::SendTransfer(lowerDevice, lowerFile, write, int64_t(fragment->offset),
                                     fragment->buffer, fragment->length, &done);
        } else {
          // A write request is on the host when its last fragment is: one
          // flush for all of its fragments.
          // Reads that came before this write are off the host first, and
          // a write served on its caller's thread is on it.
          while (write && directReads_.load() > 0) (void)directReadsIdle_.Wait(10ms);
          WaitForWriteHere();
          uint32_t moved = 0;
          status = write ? hostHandle->WriteUnflushed(fragment->offset, fragment->buffer, fragment->length, &moved)
                         : hostHandle->Read(fragment->offset, fragment->buffer, fragment->length, &moved);
          done = moved;
          if (NT_SUCCESS(status) && write && fragment->last && done == fragment->length) status = hostHandle->Flush();
        }
        // A short transfer is no whole fragment: the request fails.
        if (NT_SUCCESS(status) && done != fragment->length) status = STATUS_END_OF_FILE;
        if (!NT_SUCCESS(status)) request->Fail(status);
      }
      if (write) {
        ReleaseFragmentBuffer(fragment->buffer);
        if (fragment->last) CompleteRequest(request);
        else FragmentOutOfFlight(fragment);
        PoolDelete(fragment);
        continue;
      }
      // Nothing waits before it: no hand-off, and the order of completion
      // stays the order of arrival.
      if (fragment->last && completionBacklog_.load() == 0) {
        FinishRead(fragment);
        continue;
      }
      ++completionBacklog_;
      {
        kio::SpinLockGuard lock(completionLock_);
        completionList_.push_back(fragment);
      }
      completionEvent_.Set();
    }
    if (stopThreads_.load()) return;
  }
}

void CipherIoQueue::CompletionThread() {
  for (;;) {
    completionEvent_.Wait();
    for (;;) {
      QueueFragment* fragment;
      {
        kio::SpinLockGuard lock(completionLock_);
        if (completionList_.empty()) break;
        fragment = completionList_.front();
        completionList_.pop_front();
      }
      FinishRead(fragment);
      --completionBacklog_;
    }
    if (stopThreads_.load()) return;
  }
}

void CipherIoQueue::FinishRead(QueueFragment* fragment) {
  QueueRequest* request = fragment->request;
  if (fragment->partLength && !request->Failed())
    CryptUnits(false, fragment->buffer + fragment->partStart, FirstUnitOf(fragment->offset + fragment->partStart),
               fragment->partLength / kDataUnitSize);
  if (fragment->last) CompleteRequest(request);
  else FragmentOutOfFlight(fragment);
  PoolDelete(fragment);
}

}  // namespace Norvane::driver
