// The simulated server's vault files (sim_vault_files.h).
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <tomcrypt.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <thread>

#include "testing/server-sim/server_sim.h"
#include "testing/server-sim/sim_channel.h"
#include "testing/server-sim/sim_vault_files.h"

namespace Norvane::testing {
namespace {

constexpr uint8_t kQueryCode = 71;
constexpr uint8_t kSetLabel = 77;
constexpr uint8_t kList = 78;
constexpr uint8_t kSetInfo = 79;
constexpr uint8_t kCreate = 80;
constexpr uint8_t kDelete = 81;
constexpr uint8_t kMove = 82;
constexpr uint8_t kRead = 83;
constexpr uint8_t kWrite = 84;

constexpr uint32_t kNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kDenied = 5;
constexpr uint32_t kNoMoreFiles = 18;
constexpr uint32_t kSharing = 32;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kExists = 183;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kBadArguments = 87;
// Each file is cut into this many blocks for its digests, so the block size follows from the
// file's size.
constexpr size_t kDigestBlocks = 128;

constexpr size_t kBlock = 4096;
constexpr uint8_t kWriteAccessFlag = 2;
// How long Run waits for a message before it looks at holdReplies again, and so about how late it
// notices that replies are released.
constexpr auto kHoldPoll = std::chrono::milliseconds(5);

// The fields of a request by tag (the first of each).
struct Fields {
  // The values point into the message given to the constructor, so that message has to outlive
  // this object.
  std::map<uint32_t, std::span<const uint8_t>> byTag;

  explicit Fields(std::span<const uint8_t> message) {
    const std::span<const uint8_t> fields = SimMessageFields(message);
    size_t pos = 0;
    // emplace leaves an existing entry alone, which is what makes the first field of a tag win.
    for (SimField f; ReadSimRecord(fields, pos, f);) byTag.emplace(f.tag, f.value);
  }
  bool Has(uint32_t tag) const { return byTag.count(tag) != 0; }
  // Reads a big-endian number of any length: 01 02 gives 258. A missing or empty field gives 0, so
  // callers use Has where the difference matters, and of a value longer than eight bytes the last
  // eight remain.
  uint64_t Number(uint32_t tag) const {
    uint64_t n = 0;
    if (auto it = byTag.find(tag); it != byTag.end()) {
      for (uint8_t b : it->second) n = n << 8 | b;
    }
    return n;
  }
  bool Flag(uint32_t tag) const { return Number(tag) != 0; }
  std::string Text(uint32_t tag) const {
    auto it = byTag.find(tag);
    return it == byTag.end() ? std::string() : std::string(it->second.begin(), it->second.end());
  }
};

// A wire path without leading and trailing "\".
std::string Normal(std::string path) {
  while (!path.empty() && path.front() == '\\') path.erase(0, 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// The parent of "a\b\c" is "a\b". A name at the top gives an empty string, which IsFolder takes as
// the root.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True for entries at any depth under the folder, but not for the folder itself. The separator
// check keeps "docs2\x" from counting as below "docs". An empty folder is the root, which has
// every other path below it.
bool Below(const std::string& path, const std::string& folder) {
  return folder.empty() ? !path.empty() : path.size() > folder.size() && path.starts_with(folder) &&
                                              path[folder.size()] == '\\';
}

// The root has no entry in the map, so the empty path is accepted without a lookup.
bool IsFolder(const SimFileVault& vault, const std::string& path) {
  if (path.empty()) return true;
  auto it = vault.files.find(path);
  return it != vault.files.end() && it->second.folder;
}

// Seals a file's key under the vault's key. Padding is off so that the result keeps the key's
// size, and a vault key of any length but 32 bytes is refused.
bool WrapKey(const std::vector<uint8_t>& vaultKey, const std::array<uint8_t, kSimFileKeySize>& key,
             std::vector<uint8_t>& out) {
  if (vaultKey.size() != 32) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  out.assign(kSimFileKeySize, 0);
  int n = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, vaultKey.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out.data(), &n, key.data(), static_cast<int>(key.size())) == 1 &&
         n == static_cast<int>(kSimFileKeySize);
}

// Messages of one connection: those piled up while replies were held, then
// the channel.
struct Inbox {
  SimChannel& channel;
  std::deque<std::vector<uint8_t>> pile;

  // The pile comes first because its messages arrived before whatever the channel still holds.
  // Once it is empty this blocks on the channel.
  bool Next(std::vector<uint8_t>& message) {
    if (!pile.empty()) {
      message = std::move(pile.front());
      pile.pop_front();
      return true;
    }
    uint64_t counter = 0;
    return channel.ReadMessage(message, counter);
  }
  // Whether a stop request has come; other messages wait their turn.
  bool StopArrived(bool& broken) {
    // Everything that has already arrived is moved to the pile, so a stop request is found even
    // behind other requests. A broken channel also returns true, since the series has to end then
    // too.
    while (channel.Readable(0)) {
      std::vector<uint8_t> message;
      uint64_t counter = 0;
      if (!channel.ReadMessage(message, counter)) {
        broken = true;
        return true;
      }
      pile.push_back(std::move(message));
    }
    for (auto it = pile.begin(); it != pile.end(); ++it) {
      uint8_t tag = 0;
      SimMessageFields(*it, &tag);
      const Fields f(*it);
      // A stop is a read without a sequence whose offset and length are both 0. Only that message
      // is removed; the rest keep their order and are answered later.
      if (tag == kRead && !f.Has(6) && f.Number(4) == 0 && f.Number(5) == 0) {
        pile.erase(it);
        return true;
      }
    }
    return false;
  }
};

// Serves one request and the ones that pile up during it. The inbox dies with the object, so Run
// goes on until the pile is empty or the connection is to close; otherwise messages already read
// from the channel would be lost. Setting keep_ to false is how any step asks the caller to close
// the connection.
class Service {
 public:
  Service(ServerSim& sim, SimChannel& channel, size_t connection, bool& keep)
      : files_(sim.VaultFiles()), channel_(channel), connection_(connection), keep_(keep), inbox_{channel, {}} {}

  // Answers the request and whatever piles up behind it while replies are
  // held back.
  void Run(std::vector<uint8_t> request) {
    inbox_.pile.push_back(std::move(request));
    Piled();
    // While replies are held, requests are only collected, so a test can see through awaiting and
    // mostAwaiting how many a client sends without waiting for answers.
    while (files_.holdReplies.load() && keep_) {
      if (!channel_.Readable(static_cast<int>(kHoldPoll.count()))) continue;
      std::vector<uint8_t> more;
      uint64_t counter = 0;
      if (!channel_.ReadMessage(more, counter)) {
        keep_ = false;
        break;
      }
      inbox_.pile.push_back(std::move(more));
      Piled();
    }
    {
      std::lock_guard lock(files_.mutex);
      files_.awaiting = 0;
    }
    std::vector<uint8_t> next;
    // The pile is checked before Next, so this loop does not wait on the channel for a new
    // request. It also takes in requests that StopArrived piled up while a series was running.
    while (keep_ && !inbox_.pile.empty() && inbox_.Next(next)) {
      const auto start = std::chrono::steady_clock::now();
      waited_ = {};
      AnswerOne(next);
      // The time spent waiting for the client's data is taken off, but delays that a fault adds
      // remain in the figure.
      const auto spent = std::chrono::steady_clock::now() - start - waited_;
      std::lock_guard lock(files_.mutex);
      files_.answerNanos += static_cast<uint64_t>(std::chrono::nanoseconds(spent).count());
      ++files_.answered;
    }
  }

 private:
  void Piled() {
    std::lock_guard lock(files_.mutex);
    files_.awaiting = inbox_.pile.size();
    files_.mostAwaiting = std::max(files_.mostAwaiting, files_.awaiting);
  }

  // The tag's fault on its next reply: false when the connection closes
  // instead; `delayMs`, how late the reply goes.
  bool NextReply(uint8_t tag, uint32_t& delayMs) {
    delayMs = 0;
    std::lock_guard lock(files_.mutex);
    auto it = files_.faults.find(tag);
    if (it == files_.faults.end()) return true;
    SimVaultFault& f = it->second;
    // The count is how many replies still go out: with 2, two are sent and the third closes the
    // connection. The decrement runs past 0 on that third one, so the count is set back to 0 to
    // keep the fault in force.
    if (f.dropAfter && (*f.dropAfter)-- == 0) {
      f.dropAfter = 0;
      keep_ = false;
      return false;
    }
    if (f.delayMs == 0) return true;
    // The on-time replies are used up first, then the late ones. With onTimeReplies 2, lateReplies
    // 1 and a delay, the first two replies are prompt, the third is late and all after it are
    // prompt again. Without lateReplies every reply after the on-time ones is late.
    if (f.onTimeReplies != 0) {
      --f.onTimeReplies;
    } else if (f.lateReplies && (*f.lateReplies)-- == 0) {
      f.lateReplies = 0;
    } else {
      delayMs = f.delayMs;
    }
    return true;
  }
  // Appends the sealed reply to `out`.
  bool SealReply(uint8_t tag, uint32_t status, const SimFields& fields, std::vector<uint8_t>& out) {
    SimFields head;
    head.Uint(1, status);
    head.bytes.insert(head.bytes.end(), fields.bytes.begin(), fields.bytes.end());
    std::vector<uint8_t> record;
    if (!channel_.Seal(SimMessage(tag, head.bytes), record)) return false;
    out.insert(out.end(), record.begin(), record.end());
    return true;
  }

  // Sends one reply, as the tag's fault says.
  void Send(uint8_t tag, uint32_t status, const SimFields& fields) {
    uint32_t delayMs = 0;
    // NextReply has already cleared keep_ when it returns false, so the connection closes without
    // this reply.
    if (!NextReply(tag, delayMs)) return;
    if (delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::vector<uint8_t> record;
    if (!SealReply(tag, status, fields, record) || !channel_.WriteAll(record.data(), record.size())) keep_ = false;
  }
  void Status(uint8_t tag, uint32_t status) { Send(tag, status, SimFields{}); }

  // Needs the mutex held by the caller. It returns a copy, so the fault can still be used after
  // the lock is gone.
  SimVaultFault FaultOf(uint8_t tag) {
    auto it = files_.faults.find(tag);
    return it == files_.faults.end() ? SimVaultFault{} : it->second;
  }

  // The vault the connection works in; null when none is open.
  SimFileVault* Current() {
    // The caller must hold the mutex for as long as it uses the pointer, since another connection
    // may delete the vault. A connection whose open vault no longer exists gets null as well.
    auto open = files_.openVault.find(connection_);
    if (open == files_.openVault.end()) return nullptr;
    auto it = files_.vaults.find(open->second);
    return it == files_.vaults.end() ? nullptr : &it->second;
  }

  void AnswerOne(const std::vector<uint8_t>& request) {
    uint8_t tag = 0;
    SimMessageFields(request, &tag);
    const Fields f(request);
    std::optional<uint32_t> forced;
    // Over TLS the same message is answered as an ordinary read of no bytes instead of being taken
    // as a stop.
    const bool stop = tag == kRead && !f.Has(6) && f.Number(4) == 0 && f.Number(5) == 0 && !channel_.IsTls();
    // An announced write carries no data itself: field 10 gives the total, and data messages with
    // the same sequence number follow.
    const bool announced = tag == kWrite && !f.Has(5) && f.Has(10);
    {
      std::lock_guard lock(files_.mutex);
      ++files_.requests[tag];
      forced = FaultOf(tag).status;
      if (tag == kRead && !stop) files_.reads.emplace_back(f.Number(4), f.Number(5));
      // An announced write is logged once with its full total, a plain one with the size of its
      // data and a range copy with 0.
      if (tag == kWrite)
        files_.writes.emplace_back(f.Number(4), announced ? f.Number(10) : f.Has(5) ? f.byTag.at(5).size() : 0);
    }
    // This is where a stop ends up that arrives after the last block of its series. It gets no
    // reply, so the client's next reply still belongs to its next request.
    if (stop) return;  // no series runs: nothing to end
    // The promised data is read and thrown away before the forced status goes out. Left in the
    // channel, it would be taken for new requests.
    if (forced && announced && !TakeAnnouncedData(f.Number(9), f.Number(10), [](auto, uint64_t) { return true; }))
      return;
    if (forced) return Status(tag, *forced);
    switch (tag) {
      case kQueryCode: return QueryCode(f);
      case kSetLabel: return SetLabel(f);
      case kList: return List(f);
      case kSetInfo: return SetInfo(f);
      case kCreate: return Create(f);
      case kDelete: return Delete(f);
      case kMove: return Move(f);
      case kRead: return Read(f);
      case kWrite: return Write(f);
      default: return Status(tag, kNotSupported);
    }
  }

  // Reads the data messages an announced write promised, handing each to
  // `take` with its position in the write. False when the connection broke
  // or sent something else (keep_ goes false) or take refused the data.
  bool TakeAnnouncedData(uint64_t sequence, uint64_t total,
                         const std::function<bool(std::span<const uint8_t>, uint64_t)>& take) {
    for (uint64_t received = 0; received < total;) {
      std::vector<uint8_t> message;
      const auto waiting = std::chrono::steady_clock::now();
      const bool got = inbox_.Next(message);
      // Added even when the read fails, so that Run can take the waiting time off this request's
      // figure.
      waited_ += std::chrono::steady_clock::now() - waiting;
      if (!got) {
        keep_ = false;
        return false;
      }
      uint8_t tag = 0;
      SimMessageFields(message, &tag);
      const Fields d(message);
      {
        std::lock_guard lock(files_.mutex);
        ++files_.requests[tag];
      }
      // An empty data message is refused too, as it would not bring the total any closer.
      if (tag != kWrite || !d.Has(5) || d.Number(9) != sequence || d.byTag.at(5).empty()) {
        keep_ = false;  // not what the announcement promised
        return false;
      }
      const std::span<const uint8_t> data = d.byTag.at(5);
      // The data points into this round's message, so take has to copy what it wants to keep. When
      // it refuses, keep_ stays true and the caller can still reply.
      if (!take(data, received)) return false;
      received += data.size();
    }
    return true;
  }

  void QueryCode(const Fields& f) {
    SimFields out;
    {
      std::lock_guard lock(files_.mutex);
      auto it = files_.vaults.find(f.Number(4));
      // This reply goes out with the mutex held, and NextReply locks it again, so these early
      // returns rely on a mutex that its holder may lock a second time. The other handlers do the
      // same.
      if (it == files_.vaults.end()) return Status(kQueryCode, kNotFound);
      // This opens the vault for the connection and replaces the one it had open. The other file
      // requests work in whichever vault was named here last.
      files_.openVault[connection_] = it->first;
      out.Uint(34, it->second.kind).Uint(35, it->second.readOnly ? 0 : kWriteAccessFlag);
    }
    Send(kQueryCode, 0, out);
  }

  void SetLabel(const Fields& f) {
    {
      std::lock_guard lock(files_.mutex);
      SimFileVault* vault = Current();
      if (vault == nullptr) return Status(kSetLabel, kDenied);
      if (f.Has(4)) vault->label = f.Text(4);
      if (f.Has(5)) vault->description = f.Text(5);
      // The code is copied because the erase below destroys the vault that the pointer refers to.
      const uint64_t code = vault->code;
      if (f.Flag(6)) {
        files_.labelDeletes.push_back(code);
        files_.vaults.erase(code);
        // A deleted vault is closed for every connection that has it open, whereas leaving closes
        // it for this connection only. When both flags are set, deleting wins.
        std::erase_if(files_.openVault, [code](const auto& open) { return open.second == code; });
      } else if (f.Flag(7)) {
        files_.labelLeaves.push_back(code);
        files_.openVault.erase(connection_);
      }
    }
    Status(kSetLabel, 0);
  }

  // The request asks for a figure by including its field, whatever the value, and the answer comes
  // back under the same number. A folder holds no bytes, so its size is 0.
  static void EntryFields(const std::string& name, const SimVaultEntryFile& file, const Fields& asked, SimFields& out) {
    if (asked.Has(32)) out.Text(32, name);
    if (asked.Has(33)) out.Uint(33, file.folder ? 1 : 0);
    if (asked.Has(34)) out.Uint(34, file.bytes.size());
    if (asked.Has(36)) out.Uint(36, file.time);
    if (asked.Has(37)) out.Uint(37, file.attributes);
  }

  void List(const Fields& f) {
    const std::string path = f.Text(2);
    std::vector<SimFields> entries;
    {
      std::lock_guard lock(files_.mutex);
      SimFileVault* vault = Current();
      if (vault == nullptr) return Status(kList, kDenied);
      // Without a "*" the path names a single item; with one it asks for the contents of the
      // folder before it. Text after the "*" is not looked at.
      const size_t star = path.find('*');
      if (star == std::string::npos) {
        const std::string item = Normal(path);
        SimFields one;
        // The root has no entry of its own, so a folder without a name stands in for it.
        if (item.empty()) {
          SimVaultEntryFile root;
          root.folder = true;
          EntryFields("", root, f, one);
        } else {
          auto it = vault->files.find(item);
          if (it == vault->files.end()) return Status(kList, kNotFound);
          // The file is still inside the map here, so the digests are computed and sent before the
          // lock is released.
          if (f.Has(39) || f.Has(40) || f.Has(41)) return SendBlockDigests(it->second, f);
          const size_t slash = item.rfind('\\');
          EntryFields(slash == std::string::npos ? item : item.substr(slash + 1), it->second, f, one);
        }
        return Send(kList, 0, one);
      }
      ++files_.folderListings;
      const std::string folder = Normal(path.substr(0, star));
      if (!IsFolder(*vault, folder)) return Status(kList, kPathNotFound);
      for (const auto& [name, file] : vault->files) {
        if (!Below(name, folder)) continue;
        // Names are given relative to the listed folder: in "docs", the entry "docs\a\b" becomes
        // "a\b". It is listed only when field 4 asks for all depths, because of the separator left
        // in it.
        const std::string relative = folder.empty() ? name : name.substr(folder.size() + 1);
        if (!f.Flag(4) && relative.find('\\') != std::string::npos) continue;
        entries.emplace_back();
        EntryFields(relative, file, f, entries.back());
      }
    }
    if (channel_.IsTls()) {
      if (entries.empty()) return Status(kList, kNoMoreFiles);
      bool faulty = false;
      {
        // Looked up once, so that a listing without a fault does not take the lock for each entry.
        std::lock_guard lock(files_.mutex);
        faulty = files_.faults.count(kList) != 0;
      }
      // The entries in one write, as a server that has them at hand sends
      // them: the client looks for each further one only briefly. A fault
      // cuts the write where it holds a reply back or closes.
      std::vector<uint8_t> all;
      auto flush = [&] {
        if (!all.empty() && !channel_.WriteAll(all.data(), all.size())) keep_ = false;
        all.clear();
      };
      for (const SimFields& e : entries) {
        uint32_t delayMs = 0;
        // On a fault that closes the connection, the break still leads to the flush below, so the
        // entries before it reach the client first.
        if (faulty && !NextReply(kList, delayMs)) break;
        if (delayMs != 0) {
          // What is gathered so far goes out before the pause; otherwise the delay would hold up
          // the earlier entries too.
          flush();
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        if (!keep_ || !SealReply(kList, 0, e, all)) {
          keep_ = false;
          return;
        }
      }
      flush();
      return;
    }
    // At least one entry goes into each reply, or the loop below would not advance when the
    // setting is 0.
    const size_t perReply = std::max<size_t>(1, files_.entriesPerReply);
    size_t next = 0;
    // Several entries share a reply, each as a record of its own, and the last reply carries
    // status 18. Five entries at two per reply give 2, 2 and 1 with statuses 0, 0 and 18. The body
    // runs at least once, so an empty folder gets one empty reply with 18.
    do {
      SimFields reply;
      const size_t end = std::min(entries.size(), next + perReply);
      for (; next < end; ++next) AppendSimRecord(reply.bytes, kList, entries[next].bytes);
      Send(kList, next == entries.size() ? kNoMoreFiles : 0, reply);
    } while (keep_ && next < entries.size());
  }

  void SetInfo(const Fields& f) {
    SimFields out;
    {
      std::lock_guard lock(files_.mutex);
      SimFileVault* vault = Current();
      if (vault == nullptr) return Status(kSetInfo, kDenied);
      const std::string path = Normal(f.Text(2));
      auto it = vault->files.find(path);
      if (it == vault->files.end()) return Status(kSetInfo, kNotFound);
      SimVaultEntryFile& file = it->second;
      // Size, time and attributes count as changes to the file, so a read-only vault refuses them.
      // Asking for the key or for shared access is still possible there.
      if ((f.Has(4) || f.Has(5) || f.Has(8)) && vault->readOnly) return Status(kSetInfo, kDenied);
      if (f.Has(6) || f.Has(7)) {
        const uint8_t deny = static_cast<uint8_t>(f.Number(6));
        const uint8_t access = static_cast<uint8_t>(f.Number(7));
        if ((access & 2) != 0 && vault->readOnly) return Status(kSetInfo, kDenied);
        auto& holders = files_.sharing[{vault->code, path}];
        // The masks are compared both ways: the access wanted against what others deny, and what
        // is to be denied against the access others have. If another connection denies 2, a
        // request for access 2 is refused with 32. The connection's own entry is skipped, so it
        // can change its masks.
        for (const auto& [other, masks] : holders) {
          if (other != connection_ && ((access & masks.first) != 0 || (deny & masks.second) != 0))
            return Status(kSetInfo, kSharing);
        }
        // Two zero masks give up the connection's hold on the file, so nothing is kept for a
        // closed file.
        if (deny == 0 && access == 0) {
          holders.erase(connection_);
        } else {
          holders[connection_] = {deny, access};
        }
      }
      if (f.Has(4)) file.bytes.resize(f.Number(4));
      if (f.Has(5)) file.time = f.Number(5);
      if (f.Has(8)) file.attributes = static_cast<uint32_t>(f.Number(8));
      if (f.Has(0)) {
        // The key is made the first time it is asked for and stays with the file, so later
        // requests and other connections get the same one.
        if (!file.key) {
          std::array<uint8_t, kSimFileKeySize> key{};
          if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Status(kSetInfo, kDenied);
          file.key = key;
        }
        std::vector<uint8_t> wrapped;
        if (!WrapKey(vault->vaultKey, *file.key, wrapped)) return Status(kSetInfo, kDenied);
        out.Bytes(0, wrapped);
      }
    }
    Send(kSetInfo, 0, out);
  }

  void Create(const Fields& f) {
    {
      std::lock_guard lock(files_.mutex);
      SimFileVault* vault = Current();
      if (vault == nullptr || vault->readOnly) return Status(kCreate, kDenied);
      const std::string path = Normal(f.Text(2));
      if (path.empty() || vault->files.count(path) != 0) return Status(kCreate, kExists);
      // Folders are not made on the way: creating "a\b\c" needs "a\b" to be there already. The
      // check comes before files[path], which would otherwise add the entry.
      if (!IsFolder(*vault, ParentOf(path))) return Status(kCreate, kPathNotFound);
      SimVaultEntryFile& file = vault->files[path];
      file.folder = f.Flag(4);
      file.time = static_cast<uint64_t>(std::time(nullptr));
    }
    Status(kCreate, 0);
  }

  void Delete(const Fields& f) {
    {
      std::lock_guard lock(files_.mutex);
      SimFileVault* vault = Current();
      if (vault == nullptr || vault->readOnly) return Status(kDelete, kDenied);
      const std::string path = Normal(f.Text(2));
      if (vault->files.count(path) == 0) return Status(kDelete, kNotFound);
      // Deleting a folder takes everything under it along, so no entry is left without its parent.
      std::erase_if(vault->files, [&](const auto& e) { return e.first == path || Below(e.first, path); });
    }
    Status(kDelete, 0);
  }

  void Move(const Fields& f) {
    {
      std::lock_guard lock(files_.mutex);
      SimFileVault* from = Current();
      if (from == nullptr || from->readOnly) return Status(kMove, kDenied);
      SimFileVault* to = from;
      if (f.Has(9) && f.Number(9) != from->code) {
        const uint64_t other = f.Number(9);
        // Two vaults can exchange files when the pair is recorded in either order.
        if (files_.related.count({from->code, other}) == 0 && files_.related.count({other, from->code}) == 0)
          return Status(kMove, kNotSupported);
        auto it = files_.vaults.find(other);
        if (it == files_.vaults.end()) return Status(kMove, kNotFound);
        to = &it->second;
        if (to->readOnly) return Status(kMove, kDenied);
      }
      const std::string source = Normal(f.Text(4));
      const std::string target = Normal(f.Text(5));
      if (from->files.count(source) == 0) return Status(kMove, kNotFound);
      // A folder cannot go into itself: moving "a" to "a\b" would remove the place it is moved to.
      // Between different vaults equal paths do not clash.
      if (target.empty() || (to == from && (target == source || Below(target, source))))
        return Status(kMove, kDenied);
      if (auto existing = to->files.find(target); existing != to->files.end()) {
        // Field 6 allows an existing file to be replaced, but a folder in the target's place is
        // refused even then.
        if (!f.Flag(6)) return Status(kMove, kExists);
        if (existing->second.folder) return Status(kMove, kDenied);
        to->files.erase(existing);
      }
      if (!IsFolder(*to, ParentOf(target))) return Status(kMove, kPathNotFound);
      // The entries keep their keys: their bytes stay as they were sent.
      std::vector<std::pair<std::string, SimVaultEntryFile>> moved;
      // The entries are copied out first, since adding to or erasing from the map during this walk
      // would disturb it. Moving "a" to "b" turns "a\x" into "b" plus "\x", so the tree keeps its
      // shape.
      for (const auto& [name, file] : from->files) {
        if (name == source) moved.emplace_back(target, file);
        else if (Below(name, source)) moved.emplace_back(target + name.substr(source.size()), file);
      }
      // Field 7 makes it a copy, and the source entries then stay. Erasing has to come before the
      // insert below, which may write to the same map.
      if (!f.Flag(7)) {
        std::erase_if(from->files, [&](const auto& e) { return e.first == source || Below(e.first, source); });
      }
      for (auto& [name, file] : moved) to->files[name] = std::move(file);
    }
    Status(kMove, 0);
  }

  // The file a read or write names, or the status that refuses it.
  uint32_t FileFor(const Fields& f, bool write, SimVaultEntryFile*& file) {
    // The caller holds the mutex while it uses the file pointer, which is set only when 0 is
    // returned. Success also means that a vault is open, and for a write that it is not read-only.
    SimFileVault* vault = Current();
    if (vault == nullptr || (write && vault->readOnly)) return kDenied;
    auto it = vault->files.find(Normal(f.Text(2)));
    if (it == vault->files.end()) return kNotFound;
    if (it->second.folder) return kDenied;
    file = &it->second;
    return 0;
  }

  void SendBlock(uint32_t status, std::optional<uint64_t> sequence, std::vector<uint8_t> data) {
    SimFields out;
    const SimVaultFault fault = [&] {
      std::lock_guard lock(files_.mutex);
      // Counted before the faults below alter the block, so the total is that of the file's real
      // data.
      files_.dataBytesOut += data.size();
      return FaultOf(kRead);
    }();
    if (sequence) out.Uint(33, *sequence + (fault.wrongSequence ? 1 : 0));
    // One byte more than the largest block a read normally returns.
    if (fault.oversizedData) data.resize(kBlock + 1);
    if (!fault.missingData) out.Bytes(32, data);
    Send(kRead, status, out);
  }

  void Read(const Fields& f) {
    const uint64_t offset = f.Number(4);
    const uint64_t length = f.Number(5);
    // Takes the lock for one block at a time, so other connections can work between the blocks of
    // a long series. An offset at or past the end gives no data but status 0, and a range that
    // runs over the end is cut there.
    auto chunk = [&](uint64_t at, uint64_t n, uint32_t& status) {
      std::lock_guard lock(files_.mutex);
      SimVaultEntryFile* file = nullptr;
      status = FileFor(f, false, file);
      std::vector<uint8_t> data;
      if (status != 0 || at >= file->bytes.size()) return data;
      const uint64_t end = std::min<uint64_t>(file->bytes.size(), at + n);
      data.assign(file->bytes.begin() + static_cast<ptrdiff_t>(at), file->bytes.begin() + static_cast<ptrdiff_t>(end));
      return data;
    };
    uint32_t status = 0;
    if (!f.Has(6)) {
      // A read without a sequence number gets a single reply of at most one block, however much
      // was asked for.
      std::vector<uint8_t> data = chunk(offset, std::min<uint64_t>(length, kBlock), status);
      if (status != 0) return Status(kRead, status);
      return SendBlock(0, std::nullopt, std::move(data));
    }
    // A series for the whole range, until its end or a stop request.
    const uint64_t sequence = f.Number(6);
    uint64_t end = offset + length;
    {
      std::lock_guard lock(files_.mutex);
      SimVaultEntryFile* file = nullptr;
      status = FileFor(f, false, file);
      // The end is settled once, before the first block. For a file of 10000 bytes, offset 4096
      // and length 20000 give an end of 10000. An offset past the file's end becomes the end
      // itself, so the series is one empty block.
      if (status == 0) end = std::min<uint64_t>(end, std::max<uint64_t>(offset, file->bytes.size()));
    }
    if (status != 0) return Status(kRead, status);
    for (uint64_t at = offset;;) {
      const uint64_t n = std::min<uint64_t>(kBlock, end - at);
      std::vector<uint8_t> data = chunk(at, n, status);
      at += n;
      const bool last = at >= end;
      // Status 234 says that more blocks follow and 0 marks the last. From 4096 to 10000 that is
      // 4096 bytes with 234, then 1808 bytes with 0.
      SendBlock(last ? 0 : kMoreData, sequence, std::move(data));
      if (last || !keep_) return;
      bool broken = false;
      // Looked for after each block but the last. A stop ends the series without a further reply,
      // so the last block sent keeps its status of 234.
      if (inbox_.StopArrived(broken)) {
        if (broken) keep_ = false;
        return;
      }
    }
  }

  // Writes data at the offset, growing the file; false when the file went.
  bool Put(const Fields& f, uint64_t at, std::span<const uint8_t> data) {
    std::lock_guard lock(files_.mutex);
    SimVaultEntryFile* file = nullptr;
    // The file is looked up again for each piece, because the lock is released between the pieces
    // of an announced write and another connection may have deleted it.
    if (FileFor(f, true, file) != 0) return false;
    // A gap before the offset is filled with zeros: five bytes at 20 in a file of 10 give a size
    // of 25, with bytes 10 to 19 zero.
    if (file->bytes.size() < at + data.size()) file->bytes.resize(at + data.size());
    std::copy(data.begin(), data.end(), file->bytes.begin() + static_cast<ptrdiff_t>(at));
    files_.dataBytesIn += data.size();
    return true;
  }

  // The 128 block digests of a file as stored: {34 size, 39 weak sums
  // little-endian, 40 MD4s, 41 tail}, each only when asked.
  void SendBlockDigests(const SimVaultEntryFile& file, const Fields& f) {
    if (file.folder) return Status(kList, kDenied);
    const std::vector<uint8_t>& bytes = file.bytes;
    // The division rounds down and the rest is the tail: 1000 bytes give blocks of 7, which cover
    // 896, and a tail of 104. Below 128 bytes the blocks are empty and the whole file is tail.
    const size_t block = bytes.size() / kDigestBlocks;
    std::vector<uint8_t> weak, strong;
    for (size_t k = 0; k < kDigestBlocks; ++k) {
      const uint8_t* p = bytes.data() + k * block;
      // a adds up the bytes and b weighs each by its distance from the block's end. The bytes 1,
      // 2, 3 give a = 6 and b = 3 + 4 + 3 = 10, stored as 06 00 0a 00. Overflow of the 32 bits
      // does no harm, as only the low 16 bits of each are kept.
      uint32_t a = 0, b = 0;
      for (size_t i = 0; i < block; ++i) {
        a += p[i];
        b += static_cast<uint32_t>((block - i) * p[i]);
      }
      const uint32_t sum = (b & 0xffff) << 16 | (a & 0xffff);
      for (int i = 0; i < 4; ++i) weak.push_back(static_cast<uint8_t>(sum >> (8 * i)));
      hash_state md;
      uint8_t digest[16];
      md4_init(&md);
      // An empty file may have a null data pointer, so nothing is fed in for empty blocks; their
      // digest is the MD4 of no bytes.
      if (block != 0) md4_process(&md, p, static_cast<unsigned long>(block));
      md4_done(&md, digest);
      strong.insert(strong.end(), digest, digest + 16);
    }
    SimFields out;
    if (f.Has(34)) out.Uint(34, bytes.size());
    if (f.Has(39)) out.Bytes(39, weak);
    if (f.Has(40)) out.Bytes(40, strong);
    if (f.Has(41) && bytes.size() > kDigestBlocks * block)
      out.Bytes(41, std::span<const uint8_t>(bytes).subspan(kDigestBlocks * block));
    Send(kList, 0, out);
  }

  // A range copied inside the vault: {2 target, 3, 4 target offset,
  // 6 source, 7 source offset, 8 length}; 87 past the source's end.
  void CopyRange(const Fields& f) {
    std::lock_guard lock(files_.mutex);
    SimFileVault* vault = Current();
    SimVaultEntryFile* target = nullptr;
    // A status of 0 also shows that vault is not null, which the lines below rely on.
    if (const uint32_t status = FileFor(f, true, target); status != 0) return Status(kWrite, status);
    auto source = vault->files.find(Normal(f.Text(6)));
    if (source == vault->files.end() || source->second.folder) return Status(kWrite, kNotFound);
    const uint64_t from = f.Number(7), to = f.Number(4), length = f.Number(8);
    // Copied because source and target may be the same file, where the resize below could move the
    // bytes and the two ranges could overlap.
    const std::vector<uint8_t> bytes = source->second.bytes;
    // The length is compared with what is left after the offset, so the two are not added and
    // cannot overflow. With 100 bytes and an offset of 90, a length of 20 is refused because only
    // 10 are left.
    if (from > bytes.size() || length > bytes.size() - from) return Status(kWrite, kBadArguments);
    if (target->bytes.size() < to + length) target->bytes.resize(to + length);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(from), length,
                target->bytes.begin() + static_cast<ptrdiff_t>(to));
    files_.rangeCopies.push_back({from, to, length});
    Status(kWrite, 0);
  }

  void Write(const Fields& f) {
    // Field 6 names a source file, but this is a range copy only if the request neither brings
    // data nor announces any.
    if (f.Has(6) && !f.Has(5) && !f.Has(10)) return CopyRange(f);
    {
      // Checked before any data is taken, so an announced write to a folder or a missing file is
      // refused at its announcement.
      std::lock_guard lock(files_.mutex);
      SimVaultEntryFile* file = nullptr;
      if (const uint32_t status = FileFor(f, true, file); status != 0) return Status(kWrite, status);
    }
    const uint64_t offset = f.Number(4);
    const SimVaultFault fault = [&] {
      std::lock_guard lock(files_.mutex);
      return FaultOf(kWrite);
    }();
    SimFields out;
    if (f.Has(5)) {
      const std::span<const uint8_t> data = f.byTag.at(5);
      if (!Put(f, offset, data)) return Status(kWrite, kNotFound);
      if (f.Has(9)) out.Uint(33, f.Number(9) + (fault.wrongSequence ? 1 : 0));
      out.Uint(32, data.size());
      return Send(kWrite, 0, out);
    }
    // Announced: data messages {9, 5} until the total has come.
    const uint64_t sequence = f.Number(9);
    const uint64_t total = f.Number(10);
    // Tells the two failures below apart: a file that went gets a status, while a broken
    // connection or a wrong message gets no reply because keep_ is already false.
    bool stored = true;
    uint64_t received = 0;
    if (!TakeAnnouncedData(sequence, total, [&](std::span<const uint8_t> data, uint64_t at) {
          received = at + data.size();
          return stored = Put(f, offset + at, data);
        })) {
      if (!stored) Status(kWrite, kNotFound);
      return;
    }
    // The whole announced write gets this one reply, with the byte count that arrived; its data
    // messages are not answered singly.
    out.Uint(33, sequence + (fault.wrongSequence ? 1 : 0)).Uint(32, received);
    Send(kWrite, 0, out);
  }

  SimVaultFiles& files_;
  SimChannel& channel_;
  size_t connection_;
  bool& keep_;
  Inbox inbox_;
  // Time the request being answered spent waiting for the client's data.
  std::chrono::steady_clock::duration waited_{};
};

}  // namespace

std::shared_ptr<SimVaultFiles> MakeSimVaultFiles() { return std::make_shared<SimVaultFiles>(); }

// Returns false when the request is not for the vault files, so the caller can pass it on. On true
// the request has been dealt with, and keep tells whether the connection should stay open.
bool AnswerVaultFileRequest(ServerSim& sim, SimChannel& channel, size_t connection,
                            const std::vector<uint8_t>& request, bool& keep) {
  uint8_t tag = 0;
  SimMessageFields(request, &tag);
  SimVaultFiles& files = sim.VaultFiles();
  {
    std::lock_guard lock(files.mutex);
    // Without one of its vaults open the connection meets the rest of the
    // simulator, which does not know the file messages.
    const bool open = files.openVault.count(connection) != 0;
    // A vault is opened by the query, so that message is accepted without one, provided it names a
    // vault held here. The tags from 77 to 84 all need an open vault.
    const bool mine = (tag >= kSetLabel && tag <= kWrite && open) ||
                      (tag == kQueryCode && files.vaults.count(Fields(request).Number(4)) != 0);
    if (!mine) return false;
  }
  // The lock above is released by now, since Run may wait for messages and pause for delays while
  // other connections go on.
  Service(sim, channel, connection, keep).Run(request);
  return true;
}

void VaultFileConnectionClosed(ServerSim& sim, size_t connection) {
  SimVaultFiles& files = sim.VaultFiles();
  std::lock_guard lock(files.mutex);
  files.openVault.erase(connection);
  // The connection's hold on each file is dropped, or it would go on blocking others after it is
  // gone. erase returns the next entry, so the loop advances by that when a file has no holders
  // left.
  for (auto it = files.sharing.begin(); it != files.sharing.end();) {
    it->second.erase(connection);
    it = it->second.empty() ? files.sharing.erase(it) : std::next(it);
  }
}

}  // namespace Norvane::testing
