// The vault drive's loads side by side with rclone mounting a crypt remote
// over its own WebDAV server on 127.0.0.1 with --vfs-cache-mode off (a peer
// that, like the drive, writes through), round after round, the two sides
// alternating. Each load prints both times as medians with their ranges,
// the median ratio ours / rclone with its range and its goal; besides, the
// simulator's own time per request during our loads, the cost per file of
// cp -r for 200 and 2,000 files in one folder, and 4 KiB random reads (fio)
// against a loop of the same reads through the vault file API on one
// connection. The peer is benchmark set-up, never shipped.
//
// NORVANE_BENCH_ROUNDS (default 3) sets the rounds; NORVANE_BENCH_LOADS=text
// runs only the loads whose names hold the text.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/net/server_messages.h"
#include "core/net/server_test_support.h"
#include "core/vault/nrv_file_system.h"
#include "platform/system_random.h"
#include "testing/support/command_output.h"
#include "testing/vault-drive/sim_vault_drive.h"

extern char** environ;

namespace {

using namespace Norvane;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBenchVault = 0xBE0C;
// 256ull << 20 is 268435456 bytes, or 65536 blocks of 4096. The write, the whole-file reads, fio
// and the API loop share this size.
constexpr uint64_t kBigBytes = 256ull << 20;
constexpr int kFioSeconds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs the command with bash, since the mkdir load uses brace expansion, which a plain sh need not
// have. The command sits between single quotes, so it must hold none itself. The result is true
// only for a normal exit with status 0: a command ended by a signal counts as failed. All output
// is dropped.
bool Shell(const std::string& command) {
  const int status = std::system(("bash -c '" + command + "' >/dev/null 2>&1").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds the command took; none when it failed.
std::optional<double> Timed(const std::string& command) {
  // The clock also runs while sh and bash start, a small cost that both sides bear alike.
  const auto start = Clock::now();
  if (!Shell(command)) return std::nullopt;
  return Seconds(Clock::now() - start);
}

// The IOPS fio reports for 4 KiB random reads of the file with psync.
std::optional<double> FioIops(const std::string& file) {
  const auto lines = test::CommandOutputLines(
      "fio --name=rand --filename='" + file + "' --rw=randread --bs=4k --ioengine=psync --time_based --runtime=" +
      std::to_string(kFioSeconds) + " --size=" + std::to_string(kBigBytes) +
      " --output-format=terse --terse-version=3 2>/dev/null");
  for (const std::string& line : lines) {
    // Terse version 3: field 8 (from 1) is the read IOPS.
    std::vector<std::string> fields;
    // A field is pushed only when a semicolon follows it, so the tail after the last semicolon is
    // left out.
    size_t start = 0;
    for (size_t end; (end = line.find(';', start)) != std::string::npos; start = end + 1)
      fields.push_back(line.substr(start, end - start));
    // The size is tested first, so that fields[0] and fields[7] exist. A line that does not begin
    // with 3 is not a result.
    if (fields.size() > 8 && fields[0] == "3") return std::stod(fields[7]);
  }
  return std::nullopt;
}

// Takes a copy because it sorts. An even count gives the mean of the two middle values: 1, 2, 3
// and 10 give 2.5, while 1, 2 and 4 give 2. The list must not be empty, since n / 2 - 1 would
// wrap; callers test that first.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "fails";
  char text[96];
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  const std::string f = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(text, sizeof text, f.c_str(), Median(v), *low, *high);
  return text;
}

// rclone serving a local folder over WebDAV on 127.0.0.1 and mounting a
// crypt remote on it with the VFS cache off.
class RclonePeer {
 public:
  explicit RclonePeer(const std::string& base) : base_(base) {}
  // Unmounts before stopping the processes, and only when Start saw the mount. A child that has
  // already ended keeps its pid until waitpid collects it, so the signal cannot reach some other
  // process.
  ~RclonePeer() {
    if (!mount_.empty()) (void)Shell("fusermount -u " + mount_);
    for (pid_t pid : pids_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // False, at whatever step, leaves the peer out of the bench. Processes started by then stay in
  // pids_ and are stopped by the destructor.
  bool Start() {
    if (!Shell("command -v rclone")) return false;
    std::filesystem::create_directories(base_ + "/store");
    std::filesystem::create_directories(base_ + "/mount");
    uint8_t random[16];
    if (SystemRandom(random, sizeof random) != 0) return false;
    std::string password;
    // Two hex digits for each byte, high half first: 0xA3 gives a3, and 16 bytes give 32
    // characters, none of them special to the shell.
    for (const uint8_t b : random) password += "0123456789abcdef"[b >> 4], password += "0123456789abcdef"[b & 15];
    // The config file takes a password in the form that rclone obscure prints, not as plain text.
    const auto obscured = test::CommandOutputLines("rclone obscure " + password);
    if (obscured.size() != 1) return false;
    // Chosen before the config is written, because the remote's url and the server's --addr must
    // name the same port.
    const int port = FreePort();
    const std::string config = base_ + "/rclone.conf";
    std::ofstream(config) << "[dav]\ntype = webdav\nurl = http://127.0.0.1:" << port << "/\nvendor = other\n\n"
                          << "[sealed]\ntype = crypt\nremote = dav:\npassword = " << obscured[0] << "\n";
    if (!Spawn({"rclone", "serve", "webdav", "--config", config, "--addr", "127.0.0.1:" + std::to_string(port),
                base_ + "/store"}))
      return false;
    if (!Spawn({"rclone", "mount", "--config", config, "sealed:", base_ + "/mount", "--vfs-cache-mode", "off"}))
      return false;
    // The mount command keeps running as a child, so its success shows only in the mount table.
    // 100 tries with 100 ms between them wait about ten seconds, plus the time of the checks.
    for (int i = 0; i < 100; ++i) {
      if (Shell("findmnt -n " + base_ + "/mount")) {
        mount_ = base_ + "/mount";
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  const std::string& Mount() const { return mount_; }

 private:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then tells. Anything but
  // one line of output falls back to 18777.
  static int FreePort() {
    const auto lines = test::CommandOutputLines(
        "python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'");
    return lines.size() == 1 ? std::stoi(lines[0]) : 18777;
  }
  // Starts args[0], looked up in PATH, without waiting for it to end. The pointers in argv lead
  // into the strings of args, which outlive the call.
  bool Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The number of processes so far names the log: rclone-0.log is the server's, rclone-1.log the
    // mount's.
    const std::string log = base_ + "/rclone-" + std::to_string(pids_.size()) + ".log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to come after the open above, so that standard error joins the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return false;
    pids_.push_back(pid);
    return true;
  }

  std::string base_;
  std::string mount_;
  std::vector<pid_t> pids_;
};

// 4 KiB reads at random block offsets of the vault's file through the vault
// file API on one connection for a few seconds: reads a second.
std::optional<double> ApiLoopIops(testing::ServerSim& sim, const std::string& code) {
  // This session is separate from the drive's, yet reaches the same simulator and therefore the
  // same big.bin.
  NrvFileSystem fs;
  if (fs.Connection().Connect(test::HostFor(testing::SimOpening::kAnswer), sim.port(), test::kTestTimeoutMs) != 0)
    return std::nullopt;
  TlvWriter w;
  w.AddUint(4, kBenchVault);
  w.AddUint(5, 0);
  w.Wrap(MSG_QUERY_CODE);
  if (fs.SendRequest(w, test::kTestTimeoutMs) != 0) return std::nullopt;
  // No sign-in runs on this connection; the session's vault and login fields are filled in by hand
  // instead.
  fs.session->vaultAccountId = 1;
  fs.session->login.currentVault = code;
  fs.session->login.loggedIn = true;
  const std::string url = "nrv://" + fs.session->login.homeHost + ":" + std::to_string(fs.session->login.homePort) +
                          "/" + code + "/big.bin";
  int32_t handle = 0;
  if (fs.Open(handle, url, 0, 1, 0) != 0) return std::nullopt;
  // The fixed seed gives the same series of offsets in every round.
  std::mt19937_64 gen(7);
  std::vector<uint8_t> block(4096);
  uint64_t reads = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(kFioSeconds)) {
    uint32_t done = 0;
    // One of 65536 blocks, so offsets are multiples of 4096 from 0 to 268431360 and no read goes
    // past the expected end.
    const uint64_t at = (gen() % (kBigBytes / 4096)) * 4096;
    // A short read ends the loop as a failure, so each counted read brought the full 4096 bytes.
    if (fs.Read(handle, block.data(), 4096, at, &done) != 0 || done != 4096) return std::nullopt;
    ++reads;
  }
  // Measured and not taken as kFioSeconds, because the last read may end after the limit.
  const double seconds = Seconds(Clock::now() - start);
  (void)fs.Close(handle);
  return static_cast<double>(reads) / seconds;
}

struct Side {
  std::string name;
  std::string folder;
  testing::ServerSim* sim = nullptr;  // ours only
};

// One load: its command in a side's folder, timed; what runs before and
// after it untimed.
struct Load {
  std::string name;
  std::string goal;  // of ours / rclone
  // These three only build a command line; Shell and Timed run it. A load with nothing to do
  // before or after returns the command true, which succeeds.
  std::function<std::string(const Side&, int round)> before;
  std::function<std::string(const Side&, int round)> command;
  std::function<std::string(const Side&, int round)> after;
};

// A load that succeeds adds a time for its side, but a ratio is added only for a round in which
// both sides succeeded, so the lists can differ in length.
struct Figures {
  std::map<std::string, std::vector<double>> seconds;  // by side
  std::vector<double> ratios;
  std::vector<double> simMicros;  // per request, ours
  std::vector<double> simShare;   // of the load's time, ours
};

// Double quotes, since Shell already wraps the whole command in single ones.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

int Run() {
  const char* roundsText = std::getenv("NORVANE_BENCH_ROUNDS");
  // atoi gives 0 for text that is no number, which max turns into one round.
  const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 3);
  const char* only = std::getenv("NORVANE_BENCH_LOADS");
  auto wanted = [&](const std::string& name) { return only == nullptr || name.find(only) != std::string::npos; };

  test::SimVaultDrive ours;
  {
    // The vault has to be in the simulator before Start, which opens it by its number.
    std::lock_guard lock(ours.Sim().VaultFiles().mutex);
    ours.Sim().VaultFiles().vaults[kBenchVault] =
        testing::SimFileVault{kBenchVault, 0, false, "Bench", "", std::vector<uint8_t>(32, 3), {}};
  }
  if (!ours.Start(kBenchVault)) return 1;
  const std::string scratch = ours.Scratch();
  // Declared after ours and so destroyed before it: the peer unmounts while the scratch folder
  // that holds its store and mount point still exists.
  RclonePeer peer(scratch + "/rclone");
  const bool havePeer = peer.Start();
  if (!havePeer) std::printf("rclone could not be mounted: our figures only (./build.sh bench installs rclone)\n");

  // The sources: one 256 MiB file, folders of 200 and 2,000 files of 4 KiB.
  const std::string big = scratch + "/big.bin";
  if (!Shell("head -c " + std::to_string(kBigBytes) + " /dev/urandom > " + big)) return 1;
  for (int n : {200, 2000}) {
    const std::string dir = scratch + "/files" + std::to_string(n);
    std::filesystem::create_directories(dir);
    if (!Shell("cd " + dir + " && for i in $(seq 1 " + std::to_string(n) +
               "); do head -c 4096 /dev/urandom > f$i; done"))
      return 1;
  }

  std::vector<Side> sides{{"ours", ours.Folder(), &ours.Sim()}};
  if (havePeer) sides.push_back({"rclone", peer.Mount(), nullptr});
  // With count=0 dd copies nothing, and nocache asks the kernel to drop the file's cached pages,
  // so that the timed read has to go to the mounted drive.
  auto dropCache = [](const Side& s, int) { return "dd if=" + Quote(s.folder + "/big.bin") + " iflag=nocache count=0"; };
  auto none = [](const Side&, int) { return std::string("true"); };
  auto copyOf = [&](int n) {
    // n is captured by value because the inner lambda outlives the call of copyOf, while scratch
    // lives as long as Run. Round 1 with 2,000 files copies to copy2000-1.
    return [&, n](const Side& s, int r) {
      return "cp -r " + scratch + "/files" + std::to_string(n) + " " + Quote(s.folder + "/copy" + std::to_string(n) + "-" + std::to_string(r));
    };
  };
  auto removeCopy = [&](int n) {
    return [n](const Side& s, int r) { return "rm -rf " + Quote(s.folder + "/copy" + std::to_string(n) + "-" + std::to_string(r)); };
  };
  // The order matters: the first load writes the big.bin that the next two read, and mkdir builds
  // the tree that the last one removes.
  const std::vector<Load> loads = {
      {"sequential write 256 MiB with fsync", "<= 1.0", none,
       [&](const Side& s, int) { return "dd if=" + big + " of=" + Quote(s.folder + "/big.bin") + " bs=1M conv=fsync"; },
       none},
      {"sequential read 256 MiB, dd bs=1M", "<= 1.0", dropCache,
       [](const Side& s, int) { return "dd if=" + Quote(s.folder + "/big.bin") + " of=/dev/null bs=1M"; }, none},
      {"cmp of that file (32 KiB reads)", "<= 1.0", dropCache,
       [&](const Side& s, int) { return "cmp " + big + " " + Quote(s.folder + "/big.bin"); }, none},
      {"cp -r of 2,000 files of 4 KiB", "<= 0.5", none, copyOf(2000), removeCopy(2000)},
      {"cp -r of 200 files of 4 KiB", "", none, copyOf(200), removeCopy(200)},
      {"mkdir of 500 folders", "<= 0.5", none,
       [](const Side& s, int r) {
         return "mkdir " + Quote(s.folder + "/tree" + std::to_string(r)) + " && cd " +
                Quote(s.folder + "/tree" + std::to_string(r)) + " && mkdir d{1..500}";
       },
       none},
      {"rm -rf of that tree", "<= 0.5", none,
       [](const Side& s, int r) { return "rm -rf " + Quote(s.folder + "/tree" + std::to_string(r)); }, none},
  };

  std::map<std::string, Figures> figures;
  std::vector<double> fioOurs, fioPeer, apiLoop, fioRatio;
  bool peerFioFailed = false;
  for (int round = 0; round < rounds; ++round) {
    std::vector<const Side*> order;
    for (const Side& s : sides) order.push_back(&s);
    // Odd rounds run the peer first, so neither side always has the earlier turn.
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    std::map<std::string, std::map<std::string, double>> thisRound;
    for (const Side* side : order) {
      for (const Load& load : loads) {
        // With NORVANE_BENCH_LOADS=read the write load's name does not match, yet it runs too,
        // because it makes the file that is read.
        if (!wanted(load.name) && !(load.name.rfind("sequential write", 0) == 0 && wanted("read"))) continue;
        if (!Shell(load.before(*side, round))) std::printf("%s: %s: the set-up failed\n", side->name.c_str(), load.name.c_str());
        uint64_t answered = 0, nanos = 0;
        if (side->sim != nullptr) {
          std::lock_guard lock(side->sim->VaultFiles().mutex);
          // The counters run on from load to load, so their state before the load is noted and
          // subtracted afterwards.
          answered = side->sim->VaultFiles().answered;
          nanos = side->sim->VaultFiles().answerNanos;
        }
        const std::optional<double> took = Timed(load.command(*side, round));
        (void)Shell(load.after(*side, round));
        // The clean-up above has run even after a failure, so a partial copy is not left for later
        // loads. A failed load adds no time, and its round no ratio.
        if (!took) {
          std::printf("%s: %s failed\n", side->name.c_str(), load.name.c_str());
          continue;
        }
        Figures& f = figures[load.name];
        f.seconds[side->name].push_back(*took);
        thisRound[load.name][side->name] = *took;
        if (side->sim != nullptr) {
          std::lock_guard lock(side->sim->VaultFiles().mutex);
          const uint64_t n = side->sim->VaultFiles().answered - answered;
          const double simSeconds = static_cast<double>(side->sim->VaultFiles().answerNanos - nanos) / 1e9;
          // 2,000 requests answered in 50 ms make 25 us each; in a load of 0.5 s that is a share
          // of 0.10. The test avoids a division by zero when the load sent no request.
          if (n != 0) f.simMicros.push_back(simSeconds * 1e6 / static_cast<double>(n));
          f.simShare.push_back(simSeconds / *took);
        }
      }
      if (wanted("random")) {
        if (side->sim != nullptr) {
          (void)Shell(dropCache(*side, round));
          if (const auto iops = FioIops(side->folder + "/big.bin")) fioOurs.push_back(*iops);
        } else if (const auto iops = FioIops(side->folder + "/big.bin")) {
          fioPeer.push_back(*iops);
        } else {
          peerFioFailed = true;
        }
      }
    }
    // Both times come from the same round: 3.0 s of ours against 4.0 s of the peer's give 0.75, so
    // a value below 1 means the drive was faster.
    for (const auto& [name, bySide] : thisRound)
      if (bySide.count("ours") != 0 && bySide.count("rclone") != 0)
        figures[name].ratios.push_back(bySide.at("ours") / bySide.at("rclone"));
    if (wanted("random")) {
      // The vault's code is the last part of the path of the drive's folder.
      if (const auto iops = ApiLoopIops(ours.Sim(), ours.Folder().substr(ours.Folder().rfind('/') + 1))) {
        apiLoop.push_back(*iops);
        // After a round in which only fio failed, fioOurs is shorter than apiLoop and its last
        // value belongs to an earlier round, so no ratio is formed.
        if (fioOurs.size() == apiLoop.size()) fioRatio.push_back(fioOurs.back() / *iops);
      }
    }
  }

  std::printf("vault drive against rclone (crypt over WebDAV on 127.0.0.1, --vfs-cache-mode off), %d rounds, "
              "medians (ranges)\n",
              rounds);
  std::printf("| load | ours s | rclone s | ratio ours / rclone | goal | simulator per request, share of ours |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Load& load : loads) {
    const auto it = figures.find(load.name);
    // No figures means that the filter left the load out or that no side finished it.
    if (it == figures.end()) continue;
    const Figures& f = it->second;
    const auto oursIt = f.seconds.find("ours");
    const auto peerIt = f.seconds.find("rclone");
    // Each text from Spread is a temporary that lives until printf has returned, so its c_str()
    // holds for the call. In the peer's column a dash means it never ran.
    std::printf("| %s | %s | %s | %s | %s | %s us, %s |\n", load.name.c_str(),
                oursIt == f.seconds.end() ? "fails" : Spread(oursIt->second, "%.2f").c_str(),
                peerIt == f.seconds.end() ? (havePeer ? "fails" : "-") : Spread(peerIt->second, "%.2f").c_str(),
                f.ratios.empty() ? "-" : Spread(f.ratios, "%.2f").c_str(), load.goal.empty() ? "-" : load.goal.c_str(),
                f.simMicros.empty() ? "-" : Spread(f.simMicros, "%.0f").c_str(),
                f.simShare.empty() ? "-" : Spread(f.simShare, "%.2f").c_str());
  }
  // The cost of a file must not grow with its folder.
  const auto perFile = [&](int n) -> std::vector<double> {
    std::vector<double> out;
    // Has to spell the names in the load list exactly, or the comparison drops out without a word.
    const auto it = figures.find("cp -r of " + std::string(n == 200 ? "200" : "2,000") + " files of 4 KiB");
    if (it == figures.end() || it->second.seconds.count("ours") == 0) return out;
    // Seconds become milliseconds per file: 0.4 s for 200 files is 2.0 ms and 4.4 s for 2,000 is
    // 2.2 ms, a ratio of 1.10.
    for (double s : it->second.seconds.at("ours")) out.push_back(s * 1000 / n);
    return out;
  };
  const std::vector<double> small = perFile(200), large = perFile(2000);
  if (!small.empty() && !large.empty()) {
    std::printf("cp -r per file, ours: 200 files %s ms, 2,000 files %s ms; ratio 2,000 / 200: %.2f (goal <= 1.2)\n",
                Spread(small, "%.2f").c_str(), Spread(large, "%.2f").c_str(), Median(large) / Median(small));
  }
  if (!fioOurs.empty()) {
    std::printf("4 KiB random reads (fio, psync): ours %s IOPS; the vault file API's loop on one connection %s; "
                "ratio %s (goal >= 0.8); rclone %s\n",
                Spread(fioOurs, "%.0f").c_str(), apiLoop.empty() ? "fails" : Spread(apiLoop, "%.0f").c_str(),
                fioRatio.empty() ? "-" : Spread(fioRatio, "%.2f").c_str(),
                !fioPeer.empty() ? (Spread(fioPeer, "%.0f") + " IOPS").c_str() : (peerFioFailed ? "fails" : "-"));
  }
  // Goals are printed and not enforced: a missed goal or a failed load still ends with 0. A drive
  // that does not start, or sources that cannot be made, end with 1.
  return 0;
}

}  // namespace

int main() { return Run(); }
