// I/O through a mounted volume's file, served by the norvaned program,
// against a minimal FUSE program doing the same job (reference_fuse.h) over
// a host file of the same size, mounted in the same run, and against the
// limit: the same loads on a plain file of the same size in the same folder
// as both hosts. The three take turns, round after round; every ratio is the
// median of the rounds with its range. Reads start cold on every side and in
// every round: the host's pages (the plain file's own) are written out and
// dropped, and so are the volume file's. Writes to the plain file are as
// durable as the volume's (O_DSYNC: on the disk when the call returns).
// Needs root (FUSE mounts with allow_other); prints why it skipped otherwise.
//
//   NORVANE_BENCH_ROUNDS   rounds (at least 5)
//   NORVANE_BENCH_SECONDS  seconds of each load per round (default 1)
//   NORVANE_BENCH_MIB      volume size in MiB (default 1024)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/secure_drive/container_file.h"
#include "client/secure_drive/test_containers.h"
#include "driver/interface/control_interface.h"
#include "platform/byte_order.h"
#include "platform/device_io/device_io.h"
#include "testing/support/alternating_rounds.h"
#include "testing/volume-mount/reference_fuse.h"

namespace Norvane::test {
namespace {

namespace m = driver::mount_request;
using Clock = std::chrono::steady_clock;

// The loads skip the volume's first MiBs: the FAT the daemon mounts at the
// drive folder lives there.
constexpr uint64_t kSkip = 16 << 20;
constexpr uint64_t kDataOffset = kHeaderAreaSize;

double EnvNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text && std::atof(text) > 0 ? std::atof(text) : fallback;
}

// Fills the host bytes behind the loads' part of the volume, so that reads
// find data on every side rather than holes.
// `dataOffset`: where the volume's first byte is on that host.
bool FillHost(const std::string& path, uint64_t volumeSize, uint64_t dataOffset) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> block(1 << 20);
  std::mt19937_64 engine(7);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = engine();
    std::memcpy(&block[i], &v, 8);
  }
  bool ok = ftruncate(fd, off_t(dataOffset + volumeSize)) == 0;
  for (uint64_t at = kSkip; ok && at < volumeSize; at += block.size()) {
    size_t n = size_t(std::min<uint64_t>(block.size(), volumeSize - at));
    ok = pwrite(fd, block.data(), n, off_t(dataOffset + at)) == ssize_t(n);
  }
  ok = ok && fdatasync(fd) == 0;
  close(fd);
  return ok;
}

// Writes out and drops what the page cache holds of a file.
void DropCached(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// CPU seconds a process has used (all its threads).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text(std::istreambuf_iterator<char>(in), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    at = space == std::string::npos ? text.size() : space + 1;
  }
  if (fields.size() < 13) return 0;
  // Fields 14 and 15 of the line: user and system time in clock ticks.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

// What the scheduler counted for all a process's threads so far (a thread
// that ended takes its counts along; the servers keep theirs).
struct TaskCounters {
  double switches = 0;      // voluntary and forced
  double waitSeconds = 0;   // runnable but waiting for a core
};
TaskCounters ReadTaskCounters(pid_t pid) {
  TaskCounters total;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total.switches += std::atof(line.c_str() + line.find(':') + 1);
    std::ifstream sched(task.path() / "schedstat");
    double run = 0, wait = 0;
    if (sched >> run >> wait) total.waitSeconds += wait / 1e9;
  }
  return total;
}

struct Load {
  const char* name;
  size_t block;
  bool random;
  bool write;
  bool direct;
  int threads;  // one synchronous request each: 4 jobs at depth 16 are 64
};

// What a load runs on: a volume file and the server behind it, or the
// plain file (no server).
struct Side {
  std::string file;
  std::string host;  // whose pages a cold start drops
  pid_t server = 0;
  int extraWriteFlags = 0;
};

struct Outcome {
  double mibPerSecond = 0;
  double cpuPerGiB = 0;
  // Per request of the load's threads: the server's context switches, its
  // CPU microseconds, and its microseconds of waiting for a core (what a
  // busy machine takes from it); steadier than speeds on a busy machine.
  double switchesPerRequest = 0;
  double cpuMicrosPerRequest = 0;
  double waitMicrosPerRequest = 0;
};

Outcome Run(const Side& s, const Load& load, uint64_t volumeSize, double seconds, unsigned seed) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  // Sequential reads go over the span once at most: a second pass could
  // find it cached on one side and not on another.
  const bool onePass = !load.random && !load.write;
  std::atomic<int> running{load.threads};
  if (!load.write) {
    DropCached(s.host);
    if (s.file != s.host) DropCached(s.file);
  }
  const uint64_t span = (volumeSize - kSkip) / load.block * load.block;
  const uint64_t slice = span / uint64_t(load.threads) / load.block * load.block;
  double cpuBefore = s.server ? CpuSeconds(s.server) : 0;
  TaskCounters countersBefore = s.server ? ReadTaskCounters(s.server) : TaskCounters{};
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < load.threads; ++t) {
    threads.emplace_back([&, t] {
      int fd = open(s.file.c_str(),
                    (load.write ? O_RDWR | s.extraWriteFlags : O_RDONLY) | (load.direct ? O_DIRECT : 0));
      void* raw = nullptr;
      if (fd < 0 || posix_memalign(&raw, 4096, load.block) != 0) {
        failed = true;
        if (fd >= 0) close(fd);
        return;
      }
      std::memset(raw, 0x5A, load.block);
      std::mt19937_64 engine(seed * 977 + unsigned(t));
      uint64_t moved = 0, next = 0;
      bool wrapped = false;
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t at;
        if (load.random) {
          at = engine() % (span / load.block) * load.block;
        } else {
          if (onePass && wrapped) break;
          at = uint64_t(t) * slice + next;
          wrapped = next + load.block >= slice;
          next = wrapped ? 0 : next + load.block;
        }
        ssize_t n = load.write ? pwrite(fd, raw, load.block, off_t(kSkip + at))
                               : pread(fd, raw, load.block, off_t(kSkip + at));
        if (n != ssize_t(load.block)) {
          failed = true;
          break;
        }
        moved += load.block;
      }
      bytes += moved;
      free(raw);
      close(fd);
      --running;
    });
  }
  while (running.load() > 0 && SecondsSince(start) < seconds)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  for (auto& thread : threads) thread.join();
  double elapsed = SecondsSince(start);
  double cpu = s.server ? CpuSeconds(s.server) - cpuBefore : 0;
  TaskCounters counters = s.server ? ReadTaskCounters(s.server) : TaskCounters{};
  if (failed) {
    std::fprintf(stderr, "%s: I/O failed on %s\n", load.name, s.file.c_str());
    return {};
  }
  double gib = double(bytes.load()) / double(1 << 30);
  double requests = double(bytes.load() / load.block);
  if (requests == 0) return {};
  return {double(bytes.load()) / double(1 << 20) / elapsed, cpu / gib,
          (counters.switches - countersBefore.switches) / requests, cpu * 1e6 / requests,
          (counters.waitSeconds - countersBefore.waitSeconds) * 1e6 / requests};
}

std::vector<uint8_t> MountRequest(std::u16string_view path, const HeaderPassword& password, int drive) {
  std::vector<uint8_t> b(m::kSize, 0);
  driver::WritePathField({&b[m::kPath], driver::kPathBytes}, path);
  StoreLe32(&b[m::kPassword], uint32_t(password.length));
  std::memcpy(&b[m::kPassword + driver::header_password::kText], password.text, sizeof password.text);
  StoreLe32(&b[m::kDriveNumber], uint32_t(drive));
  return b;
}

bool WaitForFile(const std::string& path, uint64_t size) {
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == size) return true;
    usleep(10000);
  }
  return false;
}

// A child process whose first line of output says it is ready.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
};

bool ReadyLine(int fd) {
  char line[128] = {};
  size_t used = 0;
  while (used + 1 < sizeof line) {
    ssize_t n = read(fd, line + used, 1);
    if (n <= 0) return false;
    if (line[used++] == '\n') break;
  }
  close(fd);
  return std::strstr(line, "ready") != nullptr;
}

int Main() {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("skipped: the volume file benchmark needs root and /dev/fuse\n");
    return 0;
  }
  const int rounds = BenchRounds();
  const double seconds = EnvNumber("NORVANE_BENCH_SECONDS", 1.0);
  const uint64_t requested = uint64_t(EnvNumber("NORVANE_BENCH_MIB", 1024)) << 20;

  ScratchDir dir;
  const std::string drive = dir / "c", runDir = dir / "run", refMount = dir / "ref";
  std::filesystem::create_directories(drive);
  std::filesystem::create_directories(refMount);
  {
    std::ofstream map(dir / "path-map.conf");
    map << "C: = " << drive << "\n";
  }

  // Our side: a container made by the client's writer.
  ContainerPlan plan = *PlanContainer(requested + kHeaderAreaSize);
  const uint64_t volumeSize = plan.volumeSize;
  HeaderPasswordBlock password;
  FillPassword(password);
  {
    SystemRandomSource random;
    SecretBuffer area(kHeaderAreaSize);
    std::span<uint8_t, kHeaderAreaSize> span(area.data(), kHeaderAreaSize);
    VolumeWriteKeys keys;
    if (BuildHeaderArea(password, span, keys, volumeSize, volumeSize, random) != 0 ||
        WriteContainerFile(drive + "/vol.nrv", plan, span, keys, 0x5EC0DE, nullptr) != 0) {
      std::fprintf(stderr, "cannot write the container\n");
      return 1;
    }
  }
  // The reference's host and the plain file (the volume's size) beside our
  // container.
  const std::string ourHost = drive + "/vol.nrv", refHost = drive + "/reference.host", plain = drive + "/plain.file";
  { std::ofstream create(refHost); }
  { std::ofstream create(plain); }
  if (!FillHost(ourHost, volumeSize, kDataOffset) || !FillHost(refHost, volumeSize, kDataOffset) ||
      !FillHost(plain, volumeSize, 0)) {
    std::fprintf(stderr, "cannot fill the hosts\n");
    return 1;
  }

  // The reference, forked before this process has any thread.
  uint8_t key[64];
  std::mt19937 engine(11);
  for (uint8_t& b : key) b = uint8_t(engine());
  Child reference;
  {
    int ready[2];
    if (pipe(ready) != 0) return 1;
    reference.pid = fork();
    if (reference.pid == 0) {
      close(ready[0]);
      _exit(RunReferenceFuse(refHost, kDataOffset, volumeSize, key, refMount, ready[1]));
    }
    close(ready[1]);
    if (!ReadyLine(ready[0])) {
      std::fprintf(stderr, "the reference FUSE program did not start\n");
      return 1;
    }
  }

  Child daemon;
  {
    int out[2];
    if (pipe(out) != 0) return 1;
    daemon.pid = fork();
    if (daemon.pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      setenv("NORVANE_RUN_DIR", runDir.c_str(), 1);
      setenv("NORVANE_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
      setenv("NORVANE_PATH_MAP", (dir / "path-map.conf").c_str(), 1);
      execl(NORVANED_PATH, "norvaned", "--disk", "0=/nonexistent", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (!ReadyLine(out[0])) {
      std::fprintf(stderr, "norvaned did not start\n");
      return 1;
    }
  }
  setenv("NORVANE_RUN_DIR", runDir.c_str(), 1);
  {
    HANDLE h = CreateFileW(driver::kControlWin32Name, 0xC0000000, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    std::vector<uint8_t> request = MountRequest(u"C:\\vol.nrv", password.record(), 4);
    uint32_t returned = 0;
    bool ok = DeviceIoControl(h, driver::IOCTL_MOUNT_VOLUME, request.data(), uint32_t(request.size()),
                              request.data(), uint32_t(request.size()), &returned, nullptr) != 0;
    CloseHandle(h);
    if (!ok || LoadLe32(&request[m::kResult]) != 0) {
      std::fprintf(stderr, "the mount failed\n");
      return 1;
    }
  }
  enum { kOurs, kReference, kPlain, kSides };
  const char* const sideNames[kSides] = {"norvaned", "reference", "plain file"};
  const Side sides[kSides] = {{runDir + "/volumes/NorvaneVolumeE", ourHost, daemon.pid, 0},
                              {refMount + "/volume", refHost, reference.pid, 0},
                              {plain, plain, 0, O_DSYNC}};
  if (!WaitForFile(sides[kOurs].file, volumeSize) || !WaitForFile(sides[kReference].file, volumeSize)) {
    std::fprintf(stderr, "a volume file is missing\n");
    return 1;
  }

  // Goals against the reference FUSE program, and against the plain file
  // (0: printed without one).
  struct Measured {
    Load load;
    double goalReference;
    double goalPlain;
  };
  const Measured loads[] = {
      {{"sequential 1 MiB reads, O_DIRECT, cold, 1 job", 1 << 20, false, false, true, 1}, 0.9, 0.85},
      {{"sequential 1 MiB writes, O_DIRECT, write-through", 1 << 20, false, true, true, 1}, 0.9, 0.85},
      {{"sequential 1 MiB reads, page cache, cold", 1 << 20, false, false, false, 1}, 0.9, 0.85},
      {{"sequential 1 MiB writes, page cache, write-through", 1 << 20, false, true, false, 1}, 0.9, 0.85},
      {{"4 KiB random reads, O_DIRECT, cold, depth 1", 4096, true, false, true, 1}, 0.8, 0.8},
      {{"4 KiB random reads, O_DIRECT, cold, depth 16 x 4 jobs", 4096, true, false, true, 64}, 0.7, 0.8},
      {{"4 KiB random writes, O_DIRECT, write-through, depth 1", 4096, true, true, true, 1}, 0.7, 0},
      {{"sequential 1 MiB reads, O_DIRECT, cold, 8 jobs", 1 << 20, false, false, true, 8}, 0, 0},
  };
  constexpr size_t kLoads = std::size(loads);
  constexpr size_t kOneJob = 0, kEightJobs = kLoads - 1;
  std::printf("volume %llu MiB, %d rounds of at most %.1f s per load and side, %u processors, load average at start: ",
              (unsigned long long)(volumeSize >> 20), rounds, seconds, std::thread::hardware_concurrency());
  {
    std::ifstream in("/proc/loadavg");
    std::string text;
    std::getline(in, text);
    std::printf("%s\n", text.c_str());
  }
  std::vector<double> toReference[kLoads], toPlain[kLoads], speed[kSides][kLoads];
  std::vector<double> scaling[kSides], scalingToPlain, cpu;
  std::vector<double> switches[2][kLoads], cpuPer[2][kLoads], waitPer[2][kLoads];
  // NORVANE_BENCH_LOADS=text runs only the loads whose names hold the text.
  const std::string only = std::getenv("NORVANE_BENCH_LOADS") ? std::getenv("NORVANE_BENCH_LOADS") : "";
  auto chosen = [&](size_t i) { return only.empty() || std::string(loads[i].load.name).find(only) != std::string::npos; };
  for (int r = 0; r < rounds; ++r) {
    Outcome o[kSides][kLoads];
    for (size_t i = 0; i < kLoads; ++i) {
      if (!chosen(i)) continue;
      unsigned seed = unsigned(r * 31 + int(i));
      // Each side goes first, second and last in turn.
      for (int k = 0; k < kSides; ++k) {
        const int side = (r + k) % kSides;
        o[side][i] = Run(sides[side], loads[i].load, volumeSize, seconds, seed);
      }
      const double ours = o[kOurs][i].mibPerSecond;
      if (o[kReference][i].mibPerSecond > 0) toReference[i].push_back(ours / o[kReference][i].mibPerSecond);
      if (o[kPlain][i].mibPerSecond > 0) toPlain[i].push_back(ours / o[kPlain][i].mibPerSecond);
      for (int side = 0; side < kSides; ++side) speed[side][i].push_back(o[side][i].mibPerSecond);
      for (int side = 0; side < 2; ++side) {
        switches[side][i].push_back(o[side][i].switchesPerRequest);
        cpuPer[side][i].push_back(o[side][i].cpuMicrosPerRequest);
        waitPer[side][i].push_back(o[side][i].waitMicrosPerRequest);
      }
    }
    double scaled[kSides] = {};
    for (int side = 0; side < kSides; ++side)
      if (o[side][kOneJob].mibPerSecond > 0 && o[side][kEightJobs].mibPerSecond > 0) {
        scaled[side] = o[side][kEightJobs].mibPerSecond / o[side][kOneJob].mibPerSecond;
        scaling[side].push_back(scaled[side]);
      }
    if (scaled[kOurs] > 0 && scaled[kPlain] > 0) scalingToPlain.push_back(scaled[kOurs] / scaled[kPlain]);
    // Server CPU per GiB over the sequential direct reads and writes.
    double ourCpu = o[kOurs][0].cpuPerGiB + o[kOurs][1].cpuPerGiB;
    double theirCpu = o[kReference][0].cpuPerGiB + o[kReference][1].cpuPerGiB;
    if (theirCpu > 0) cpu.push_back(ourCpu / theirCpu);
    std::printf("round %d done\n", r + 1);
    std::fflush(stdout);
  }
  auto table = [&](const char* title, const std::vector<double>* ratios, bool plainGoal) {
    std::printf("\n%s (MiB/s: norvaned, reference, plain file)\n", title);
    for (size_t i = 0; i < kLoads; ++i) {
      if (ratios[i].empty()) continue;
      char what[160];
      std::snprintf(what, sizeof what, "%s (%.0f, %.0f, %.0f)", loads[i].load.name, Summarise(speed[kOurs][i]).median,
                    Summarise(speed[kReference][i]).median, Summarise(speed[kPlain][i]).median);
      PrintRatio(what, Summarise(ratios[i]), rounds, plainGoal ? loads[i].goalPlain : loads[i].goalReference);
    }
  };
  table("speed through norvaned / through the reference FUSE program", toReference, false);
  table("speed through norvaned / of the plain file", toPlain, true);
  if (!scaling[kOurs].empty()) {
    std::printf("\n");
    for (int side = 0; side < kSides; ++side)
      PrintRatio(std::string("reads from 8 jobs / from 1 job, ") + sideNames[side], Summarise(scaling[side]), rounds, 0);
    PrintRatio("that of norvaned / that of the plain file", Summarise(scalingToPlain), rounds, 1.0);
  }
  if (!cpu.empty()) {
    std::printf("\n");
    PrintRatio("server CPU per GiB, norvaned / the reference", Summarise(cpu), rounds, 1.5, true);
  }
  std::printf(
      "\nper request of the load, medians (norvaned, reference): server context switches; server CPU µs; "
      "server µs waiting for a core\n");
  for (size_t i = 0; i < kLoads; ++i) {
    if (switches[kOurs][i].empty()) continue;
    std::printf("%-56s %6.1f %6.1f; %7.1f %7.1f; %7.1f %7.1f\n", loads[i].load.name,
                Summarise(switches[kOurs][i]).median, Summarise(switches[kReference][i]).median,
                Summarise(cpuPer[kOurs][i]).median, Summarise(cpuPer[kReference][i]).median,
                Summarise(waitPer[kOurs][i]).median, Summarise(waitPer[kReference][i]).median);
  }
  return 0;
}

}  // namespace
}  // namespace Norvane::test

int main() { return Norvane::test::Main(); }
