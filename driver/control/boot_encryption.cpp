// In-place conversion of the boot drive. Each chunk goes through the
// journal: its target-side ciphertext (the new ciphertext when encrypting,
// the old one when decrypting; never plaintext) with its place and a
// checksum is flushed to the journal before the chunk's place is touched;
// then the wipe passes and the chunk, then the header's progress, then the
// journal entry is cleared. After a cut, the unlock finishes a whole entry
// before any request is served, so no byte is ever read in the wrong form.
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/cipher_queue/driver_pool.h"
#include "driver/control/boot_drive.h"
#include "driver/control/control_device.h"
#include "driver/control/driver_state.h"
#include "driver/interface/control_interface.h"
#include "driver/volume/crc32.h"
#include "driver/volume/wipe_patterns.h"
#include "platform/byte_order.h"
#include "platform/kio/pool.h"

namespace Norvane::driver {
namespace {

using namespace std::chrono_literals;

// These values double as the direction field of the on-disk journal record. Changing them would
// make CompleteBootJournal reject or misread an entry left by an earlier run.
constexpr uint32_t kModeEncrypt = 1;
constexpr uint32_t kModeDecrypt = 2;

// The journal record: "NRVJ", u32 direction, u64 position, u32 length,
// u32 CRC-32 of the data, u32 CRC-32 of the bytes before it (little-endian).
namespace journal_record {
inline constexpr size_t kSize = 512;
// kRecordCrc is both the offset of the last field and the number of bytes it covers, so bytes 0 to
// 23 are protected, including the data CRC.
inline constexpr size_t kMagic = 0, kDirection = 4, kPosition = 8, kLength = 16, kDataCrc = 20,
                        kRecordCrc = 24;
inline constexpr uint8_t kMagicBytes[4] = {'N', 'R', 'V', 'J'};
}  // namespace journal_record

// Treats both ranges as half-open, so touching ranges do not overlap: 0 with length 512 and 512
// with length 512 give 512 < 512, which is false.
bool Overlaps(uint64_t first, uint64_t length, uint64_t otherFirst, uint64_t otherLength) {
  return first < otherFirst + otherLength && otherFirst < first + length;
}

// The journal lies on the disk, outside the header area and the area to
// be converted.
bool JournalUsable(const FilterExtension& filter) {
  uint64_t at = BootDrive().journalOffset;
  // The kNoArea tests come before the overlap arithmetic, which would be meaningless on that
  // marker.
  if (at == kNoArea || at % kDataUnitSize || filter.configuredFirst == kNoArea) return false;
  if (Overlaps(at, kBootJournalSize, kBootHeaderOffset, kHeaderAreaSize)) return false;
  // configuredLast is inclusive, hence the + 1 to get a length.
  if (Overlaps(at, kBootJournalSize, filter.configuredFirst, filter.configuredLast - filter.configuredFirst + 1))
    return false;
  uint64_t length = BootDrive().driveLength;
  // A drive length of 0 skips the end check instead of refusing the journal.
  return length == 0 || at + kBootJournalSize <= length;
}

NTSTATUS ClearJournal(FilterExtension& filter) {
  // Zeroing the record alone is enough: without the magic, CompleteBootJournal ignores the chunk
  // data that stays behind it.
  uint8_t record[journal_record::kSize] = {};
  return BootDiskTransfer(filter, true, BootDrive().journalOffset, record, sizeof record);
}

// Writes the record at the head of `entry` (the chunk follows it) and the
// chunk, in one write.
NTSTATUS WriteJournal(FilterExtension& filter, uint8_t* entry, uint32_t direction, uint64_t position,
                      uint32_t length) {
  namespace j = journal_record;
  std::memset(entry, 0, j::kSize);
  std::memcpy(entry + j::kMagic, j::kMagicBytes, 4);
  StoreLe32(entry + j::kDirection, direction);
  StoreLe64(entry + j::kPosition, position);
  StoreLe32(entry + j::kLength, length);
  // The data CRC must be stored before the record CRC, which covers it. The two are separate so
  // that the record can be judged before the chunk is read, and a write torn inside the chunk is
  // still noticed.
  StoreLe32(entry + j::kDataCrc, Crc32(entry + j::kSize, length));
  StoreLe32(entry + j::kRecordCrc, Crc32(entry, j::kRecordCrc));
  return BootDiskTransfer(filter, true, BootDrive().journalOffset, entry, j::kSize + length);
}

// Sets the current area's last byte; an empty area is none.
void SetCurrentEnd(FilterExtension& filter, uint64_t end) {
  // An end below the configured start means that the last chunk has been decrypted. With a start
  // of 1024, decrypting the chunk at 1024 gives an end of 1023 and so no area.
  if (end == kNoArea || end < filter.configuredFirst) {
    filter.queue.areaFirst = kNoArea;
    filter.queue.areaLast = kNoArea;
  } else {
    filter.queue.areaFirst = filter.configuredFirst;
    filter.queue.areaLast = end;
  }
  BootDriveState& boot = BootDrive();
  // liveEnd is a copy of the end kept under progressLock, apart from the queue's own fields.
  kio::SpinLockGuard lock(boot.progressLock);
  boot.liveEnd = filter.queue.areaLast.load();
}

// Pauses the queue, retrying while it is busy; false when an abort came
// first.
bool PauseForChunk(FilterExtension& filter, uint32_t timeoutMs) {
  BootDriveState& boot = BootDrive();
  // On true the queue is left paused and the caller must resume it. The abort flag is looked at
  // only after a failed attempt, so a pause that succeeds at once goes ahead and the chunk is
  // completed.
  while (!NT_SUCCESS(filter.queue.PauseWhenIdle(timeoutMs))) {
    boot.waitingForIdle = true;
    if (boot.abort.load()) return false;
  }
  boot.waitingForIdle = false;
  return true;
}

// Runs the whole conversion on the worker thread. Encryption moves upward from configuredFirst and
// decryption downward from the current end, so the encrypted part stays one range starting at
// configuredFirst and a single end value describes the progress.
NTSTATUS RunWorker() {
  BootDriveState& boot = BootDrive();
  FilterExtension* fp = boot.bootDrive.load();
  if (!fp || !fp->headerContext || !fp->cryptoContext) return STATUS_INVALID_PARAMETER;
  FilterExtension& filter = *fp;
  const bool encrypting = boot.mode == kModeEncrypt;
  const bool decrypting = boot.mode == kModeDecrypt;
  const uint32_t wipe = boot.wipeAlgorithm;
  // Wipe passes apply only to encryption, where the old content of the place is plaintext.
  const int passes = encrypting ? WipePatternPasses(wipe) : 0;

  // The chunk lies directly behind the record so that WriteJournal can send both in one transfer
  // without copying.
  kio::PoolBlock entry(journal_record::kSize + kBootChunkSize, kPoolTag);
  kio::PoolBlock wipeBuffer;
  if (passes) wipeBuffer = kio::PoolBlock(kBootChunkSize, kPoolTag);
  if (!entry || (passes && !wipeBuffer)) return STATUS_INSUFFICIENT_RESOURCES;
  uint8_t* chunk = entry.data() + journal_record::kSize;
  uint8_t seed[3] = {};

  // This value stands when there is nothing to encrypt or the mode is neither of the two known
  // ones; the other paths replace it.
  NTSTATUS result = STATUS_UNSUCCESSFUL;
  bool headerMarked = false;
  uint64_t position = 0;
  bool work = false;
  // Start: find the position with the queue paused.
  for (;;) {
    if (NT_SUCCESS(filter.queue.PauseWhenIdle(1000))) break;
    if (boot.abort.load()) {
      boot.waitingForIdle = false;
      goto end;
    }
    boot.waitingForIdle = true;
  }
  boot.waitingForIdle = false;
  if (encrypting && filter.configuredFirst == kNoArea) {
    // The header sets no area: nothing to do.
  } else if (encrypting) {
    // Resumes an interrupted encryption one byte past the inclusive end: a last byte of 2097151
    // continues at 2097152. An end equal to configuredLast leaves no work.
    uint64_t last = filter.queue.areaLast.load();
    if (filter.queue.areaFirst.load() == kNoArea) {
      position = filter.configuredFirst;
      work = true;
    } else if (last != filter.configuredLast) {
      position = last + 1;
      work = true;
    }
  } else if (decrypting) {
    if (filter.queue.areaFirst.load() == kNoArea) result = STATUS_SUCCESS;
    else {
      // For decryption, position is one past the last encrypted byte; each round first moves it
      // down by the chunk length.
      position = filter.queue.areaLast.load() + 1;
      work = true;
    }
  }
  filter.queue.Resume();
  if (work && boot.abort.load()) {
    result = STATUS_SUCCESS;
    work = false;
  }

  while (work) {
    uint32_t length;
    if (encrypting) {
      if (position > filter.configuredLast) {
        result = STATUS_SUCCESS;
        break;
      }
      // The last chunk may be shorter. With configuredLast 10239 and position 8192, at most 2048
      // bytes remain.
      length = uint32_t(std::min<uint64_t>(kBootChunkSize, filter.configuredLast + 1 - position));
    } else {
      // The length is taken before position moves. With configuredFirst 1024 and position 3072 at
      // most 2048 bytes remain; if one chunk holds them, position becomes 1024 and the next round
      // finds length 0.
      length = uint32_t(std::min<uint64_t>(kBootChunkSize, position - filter.configuredFirst));
      if (length == 0) {
        result = STATUS_SUCCESS;
        break;
      }
      position -= length;
    }
    // From here until the matching Resume the queue stays paused, so no queued request meets a
    // half-converted chunk or an area end that does not match the disk.
    if (!PauseForChunk(filter, 500)) {
      result = STATUS_SUCCESS;
      break;
    }
    NTSTATUS status = BootDiskTransfer(filter, false, position, chunk, length);
    // Units are counted from the start of the disk, not of the area. CompleteBootJournal derives
    // the same number from the journaled position, which its decryption depends on.
    uint64_t unit = position / kDataUnitSize;
    uint64_t units = length / kDataUnitSize;
    if (NT_SUCCESS(status)) {
      if (encrypting) EncryptSectors(chunk, unit, units, *filter.cryptoContext);
      status = WriteJournal(filter, entry.data(), boot.mode, position, length);
    }
    if (NT_SUCCESS(status) && encrypting) {
      for (int pass = 1; pass <= passes && NT_SUCCESS(status); ++pass) {
        // Passes are built in their own buffer because chunk must survive them: it is the data
        // written last.
        uint8_t* w = wipeBuffer.data();
        // When FillWipePass supplies no pattern, the pass is made from the chunk's ciphertext with
        // the pass number added to each byte, then encrypted again. Its first three bytes become
        // the seed handed to later passes, also those of following chunks.
        if (!FillWipePass(wipe, seed, pass, w, length)) {
          for (uint32_t i = 0; i < length; ++i) w[i] = uint8_t(chunk[i] + pass);
          EncryptSectors(w, unit, units, *filter.cryptoContext);
          std::memcpy(seed, w, sizeof seed);
        }
        status = BootDiskTransfer(filter, true, position, w, length);
      }
    }
    // Decryption waits until the journal has been written, since WriteJournal must see the old
    // ciphertext.
    if (NT_SUCCESS(status) && decrypting) DecryptSectors(chunk, unit, units, *filter.cryptoContext);
    if (NT_SUCCESS(status)) status = BootDiskTransfer(filter, true, position, chunk, length);
    if (!NT_SUCCESS(status)) {
      // The journal still holds the chunk: the next unlock finishes it.
      filter.queue.Resume();
      result = status;
      break;
    }
    // Decryption has already moved position. For 4096 bytes at 8192, encrypting gives position
    // 12288 and end 12287, while decrypting gives position 8192 and end 8191.
    if (encrypting) position += length;
    SetCurrentEnd(filter, position - 1);
    // Set before the store so that a failed header update is tried once more after the loop.
    headerMarked = true;
    // The header must be stored before the journal is cleared. A cut in between only makes the
    // unlock repeat the chunk, which is harmless: the entry holds ciphertext, so writing or
    // decrypting it again gives the same bytes.
    status = StoreBootHeaderProgress(filter, decrypting);
    if (NT_SUCCESS(status)) {
      headerMarked = false;
      status = ClearJournal(filter);
    }
    filter.queue.Resume();
    if (!NT_SUCCESS(status)) {
      result = status;
      break;
    }
    // An abort takes effect between chunks and counts as success, because the stored progress lets
    // a later run continue from here.
    if (boot.abort.load()) {
      result = STATUS_SUCCESS;
      break;
    }
  }

end:
  if (filter.queue.IsPaused()) filter.queue.Resume();
  // With nothing left encrypted, the configured area is dropped too. That is what makes the
  // following StoreBootHeaderProgress call erase the header instead of storing a size of zero.
  if (decrypting && filter.queue.areaFirst.load() == kNoArea) {
    (void)filter.queue.PauseWhenIdle(0);
    filter.configuredFirst = filter.configuredLast = kNoArea;
    SetCurrentEnd(filter, kNoArea);
    filter.queue.Resume();
    headerMarked = true;
  }
  if (headerMarked) {
    NTSTATUS status = StoreBootHeaderProgress(filter, decrypting);
    // An earlier error is kept; the header error is reported only if the run had otherwise
    // succeeded.
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  if (decrypting && filter.configuredFirst == kNoArea && filter.driveMounted.load())
    ReleaseBootDriveKeys(filter);
  return result;
}

void BootEncryptionWorker() {
  BootDriveState& boot = BootDrive();
  // The result is stored before running is cleared, so a caller that sees the run ended reads this
  // run's result.
  boot.lastEncryptionResult = RunWorker();
  boot.waitingForIdle = false;
  boot.running = false;
}

}  // namespace

// Brings the on-disk header in line with the queue's current area by reading, changing and
// rewriting the whole header area. Callers must set the area first, as RunWorker and
// CompleteBootJournal do through SetCurrentEnd.
NTSTATUS StoreBootHeaderProgress(FilterExtension& filter, bool decrypting) {
  kio::PoolBlock area(kHeaderAreaSize, kPoolTag);
  if (!area) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = BootDiskTransfer(filter, false, kBootHeaderOffset, area.data(), kHeaderAreaSize);
  if (!NT_SUCCESS(status)) return status;
  uint64_t first = filter.queue.areaFirst.load(), last = filter.queue.areaLast.load();
  if (first == kNoArea || first >= last) {
    // When encrypting, an empty area means no progress to record, so the header on disk is left as
    // it is.
    if (!decrypting) return STATUS_SUCCESS;
    if (filter.configuredFirst != kNoArea) {
      // Progress back to nothing: the drive keeps its header until the
      // whole area is plaintext.
      if (!filter.headerContext) return STATUS_INVALID_PARAMETER;
      uint8_t* h = area.data() + kHeaderEncryptedOffset;
      DecryptRegion(h, kHeaderEncryptedSize, *filter.headerContext);
      if (LoadBe32(area.data() + header_offset::kMagic) != kHeaderMagic) return STATUS_UNSUCCESSFUL;
      StoreBe64(area.data() + header_offset::kEncryptedAreaSize, 0);
      EncryptRegion(h, kHeaderEncryptedSize, *filter.headerContext);
    } else {
      SecureWipe(area.data(), kHeaderAreaSize);
      filter.headerPresent = 0;
    }
  } else {
    if (!filter.headerContext) return STATUS_INVALID_PARAMETER;
    uint8_t* h = area.data() + kHeaderEncryptedOffset;
    DecryptRegion(h, kHeaderEncryptedSize, *filter.headerContext);
    // The magic is checked after decryption and before anything is written, so a header that does
    // not decrypt properly under this context is never overwritten.
    if (LoadBe32(area.data() + header_offset::kMagic) != kHeaderMagic) return STATUS_UNSUCCESSFUL;
    // Both ends are inclusive: first 1024 and last 5119 give a size of 4096.
    StoreBe64(area.data() + header_offset::kEncryptedAreaSize, last - first + 1);
    EncryptRegion(h, kHeaderEncryptedSize, *filter.headerContext);
  }
  return BootDiskTransfer(filter, true, kBootHeaderOffset, area.data(), kHeaderAreaSize);
}

// Finishes the chunk a cut left in the journal. An unusable journal, or an entry that is absent,
// damaged or out of place, counts as success with nothing done; a failed transfer or allocation is
// returned as an error.
NTSTATUS CompleteBootJournal(FilterExtension& filter) {
  namespace j = journal_record;
  if (!JournalUsable(filter)) return STATUS_SUCCESS;
  uint64_t at = BootDrive().journalOffset;
  kio::PoolBlock entry(j::kSize + kBootChunkSize, kPoolTag);
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  uint8_t* record = entry.data();
  NTSTATUS status = BootDiskTransfer(filter, false, at, record, j::kSize);
  if (!NT_SUCCESS(status)) return status;
  if (std::memcmp(record + j::kMagic, j::kMagicBytes, 4) != 0 ||
      LoadLe32(record + j::kRecordCrc) != Crc32(record, j::kRecordCrc))
    return STATUS_SUCCESS;
  uint32_t direction = LoadLe32(record + j::kDirection);
  uint64_t position = LoadLe64(record + j::kPosition);
  uint32_t length = LoadLe32(record + j::kLength);
  // Comparing length with the remaining room avoids adding position and length, which could wrap.
  // The subtraction is reached only when position is at most configuredLast; with last 5119 and
  // position 4096 the room is 1024.
  bool placeFits = position >= filter.configuredFirst && position <= filter.configuredLast &&
                   length <= filter.configuredLast - position + 1;
  // The length limit also keeps the next read inside the entry buffer.
  if ((direction != kModeEncrypt && direction != kModeDecrypt) || length == 0 || length > kBootChunkSize ||
      length % kDataUnitSize || position % kDataUnitSize || !placeFits)
    return STATUS_SUCCESS;
  uint8_t* chunk = entry.data() + j::kSize;
  status = BootDiskTransfer(filter, false, at + j::kSize, chunk, length);
  if (!NT_SUCCESS(status)) return status;
  // A torn journal write: the chunk's place was not touched yet.
  if (Crc32(chunk, length) != LoadLe32(record + j::kDataCrc)) return STATUS_SUCCESS;
  // An encrypting entry already holds the final ciphertext and is written as it is.
  if (direction == kModeDecrypt)
    DecryptSectors(chunk, position / kDataUnitSize, length / kDataUnitSize, *filter.cryptoContext);
  status = BootDiskTransfer(filter, true, position, chunk, length);
  if (!NT_SUCCESS(status)) return status;
  // For 1024 bytes at 4096, a finished encryption ends the area at 5119 and a finished decryption
  // at 4095.
  SetCurrentEnd(filter, direction == kModeEncrypt ? position + length - 1 : position - 1);
  status = StoreBootHeaderProgress(filter, direction == kModeDecrypt);
  if (!NT_SUCCESS(status)) return status;
  // Clearing comes last, so a failure in any earlier step leaves the entry to be finished at
  // another unlock.
  return ClearJournal(filter);
}

NTSTATUS StartBootEncryption(kio::Irp* irp) {
  namespace s = boot_encryption_start;
  BootDriveState& boot = BootDrive();
  // Fills in the request's status and returns it; despite the name it also reports the final
  // success.
  auto refuse = [irp](NTSTATUS status) {
    irp->ioStatus = {status, 0};
    return status;
  };
  if (!CallerIsAdministrator()) return refuse(STATUS_ACCESS_DENIED);
  FilterExtension* filter = boot.bootDrive.load();
  if (boot.running.load() || !filter) return refuse(STATUS_INVALID_PARAMETER);
  if (irp->stack.deviceIoControl.inputBufferLength < s::kSize) return refuse(STATUS_BUFFER_TOO_SMALL);
  uint32_t mode = LoadLe32(irp->systemBuffer + s::kMode);
  uint32_t wipe = LoadLe32(irp->systemBuffer + s::kWipeAlgorithm);
  if (wipe != kWipeNone && wipe != kWipeDod3Pass && wipe != kWipeDod7Pass && wipe != kWipeGutmann)
    return refuse(STATUS_INVALID_PARAMETER);
  // Without a journal a cut could leave chunks in the wrong form.
  if (filter->configuredFirst != kNoArea && !JournalUsable(*filter)) return refuse(STATUS_INVALID_PARAMETER);
  boot.worker.reset();  // a finished run's thread
  boot.abort = false;
  boot.mode = mode;
  boot.wipeAlgorithm = wipe;
  {
    kio::SpinLockGuard lock(boot.progressLock);
    boot.liveEnd = filter->queue.areaLast.load();
  }
  // Must be set before the thread exists. Set afterwards, it could overwrite the false stored by a
  // worker that finished quickly and block later starts.
  boot.running = true;
  NTSTATUS status = kio::SystemThread::Create(BootEncryptionWorker, boot.worker);
  if (!NT_SUCCESS(status)) boot.running = false;
  return refuse(status);
}

void StopBootEncryption() {
  BootDriveState& boot = BootDrive();
  // The flag is raised before the thread is reset so that the worker can see it at its next check.
  // StartBootEncryption lowers it again.
  if (boot.running.load()) boot.abort = true;
  boot.worker.reset();
}

NTSTATUS AbortBootEncryption() {
  if (!kio::IsSystemThread() && !CallerIsAdministrator()) return STATUS_ACCESS_DENIED;
  StopBootEncryption();
  return STATUS_SUCCESS;
}

NTSTATUS RefreshBootHeader(kio::Irp* irp) {
  BootDriveState& boot = BootDrive();
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  // Remembered for the end, where the password in the request buffer is wiped on every path that
  // received a whole one, refusals included.
  bool whole = irp->stack.deviceIoControl.inputBufferLength >= header_password::kSize;
  FilterExtension* filter = boot.bootDrive.load();
  if (!kio::IsSystemThread() && !CallerIsAdministrator()) {
    status = STATUS_ACCESS_DENIED;
  } else if (!whole) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else if (boot.running.load()) {
    // The running conversion rewrites the header with the header context.
    status = STATUS_INVALID_PARAMETER;
  } else if (filter && filter->driveMounted.load() && filter->cryptoContext) {
    SecretBuffer password(sizeof(HeaderPassword));
    std::memcpy(password.data(), irp->systemBuffer, sizeof(HeaderPassword));
    kio::PoolBlock area(kHeaderAreaSize, kPoolTag);
    if (!area) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (NT_SUCCESS(status = BootDiskTransfer(*filter, false, kBootHeaderOffset, area.data(),
                                                    kHeaderAreaSize))) {
      std::span<const uint8_t, kHeaderAreaSize> header(area.data(), kHeaderAreaSize);
      if (filter->headerContext &&
          HeaderUnlock(true, header, *reinterpret_cast<const HeaderPassword*>(password.data()), nullptr,
                       filter->headerContext.get()) == kMountSuccess) {
        // Only the values tied to the header's password derivation are carried over; the rest of
        // the crypto context in use for the drive stays unchanged.
        filter->cryptoContext->prf = filter->headerContext->prf;
        filter->cryptoContext->iterations = filter->headerContext->iterations;
        filter->cryptoContext->headerTime = filter->headerContext->headerTime;
        status = STATUS_SUCCESS;
      } else {
        // HeaderUnlock was given the existing context to work on, so it is not kept after a failed
        // attempt.
        FreeCryptoContext(filter->headerContext);
        status = STATUS_INVALID_PARAMETER;
      }
    }
  }
  if (whole) SecureWipe(irp->systemBuffer, header_password::kSize);
  irp->ioStatus = {status, 0};
  return status;
}

// During a run this still gives the value from before it, so check IsBootEncryptionRunning first.
NTSTATUS LastBootEncryptionResult() { return BootDrive().lastEncryptionResult.load(); }
bool IsBootEncryptionRunning() { return BootDrive().running.load(); }

}  // namespace Norvane::driver
