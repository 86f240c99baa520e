// Shared by the secure-drive tests: the geometry table, a scratch folder,
// randomness for the header writer, running the FAT tools, and turning a
// container back into a plain volume image with the volume library.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/fat_format.h"
#include "client/secure_drive/header_writer.h"
#include "driver/volume/volume_header.h"
#include "platform/system_random.h"
#include "testing/support/test_support.h"

namespace Norvane::test {

struct GeometryRow {
  int line;
  uint64_t size;
  std::optional<FatFormatParameters> expected;  // none: the size is refused
};

inline void PrintTo(const GeometryRow& row, std::ostream* os) {
  *os << "fat_geometry.txt:" << row.line << " size " << row.size;
}

inline std::vector<GeometryRow> LoadGeometryTable() {
  std::vector<GeometryRow> rows;
  for (const DataLine& l : ReadDataFile("fat_geometry.txt")) {
    GeometryRow row{l.number, std::stoull(l.fields.at(0)), std::nullopt};
    if (l.fields.at(1) != "-") {
      FatFormatParameters p;
      p.type = static_cast<FatType>(std::stoi(l.fields.at(1)));
      p.sectorsPerCluster = static_cast<uint8_t>(std::stoi(l.fields.at(2)));
      p.reservedSectors = static_cast<uint16_t>(std::stoi(l.fields.at(3)));
      p.sectorsPerFat = static_cast<uint32_t>(std::stoul(l.fields.at(4)));
      p.clusterCount = static_cast<uint32_t>(std::stoul(l.fields.at(5)));
      p.fileSystemSectors = static_cast<uint32_t>(std::stoul(l.fields.at(6)));
      row.expected = p;
    }
    rows.push_back(row);
  }
  return rows;
}

// A folder of its own under TMPDIR, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/norvane-drive-XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reproducible bytes for a seed.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(engine());
  return out;
}

class SystemRandomSource : public RandomSource {
 public:
  bool Fill(std::span<uint8_t> out) override { return SystemRandom(out.data(), out.size()) == 0; }
};

// A password record of 32 characters, as the drive engine makes them.
inline void FillPassword(HeaderPasswordBlock& block, char first = '0') {
  HeaderPassword& p = block.record();
  p.length = 32;
  for (int i = 0; i < 32; ++i) p.text[i] = static_cast<uint8_t>(first + (i * 7) % 60);
}

struct ToolRun {
  int status = -1;  // exit code, or -1 when the program did not run or end normally
  std::string output;  // stdout and stderr together
};

// Runs a program directly (no shell) and collects what it prints.
inline ToolRun RunTool(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  ToolRun run;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

inline bool ProgramAvailable(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Opens the container's header with `password` and writes the decrypted
// volume to `image`, as the volume daemon would serve it. Holes of the
// container (clusters never written) stay holes in the image rather than
// decrypting to noise; FAT reads no cluster before writing it. Returns the
// unlock's result; -1 when a file could not be read or written.
inline int DecryptContainer(const std::string& container, const HeaderPassword& password,
                            const std::string& image, CryptoContextPtr* keysOut = nullptr) {
  const int in = open(container.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  std::array<uint8_t, kHeaderAreaSize> area{};
  struct stat st{};
  if (pread(in, area.data(), area.size(), 0) != static_cast<ssize_t>(area.size()) ||
      fstat(in, &st) != 0) {
    close(in);
    return -1;
  }
  CryptoContextPtr ctx;
  const int result = HeaderUnlock(false, area, password, &ctx, nullptr);
  if (result != kMountSuccess) {
    close(in);
    return result;
  }
  const int out = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0 && ftruncate(out, st.st_size - static_cast<off_t>(kHeaderAreaSize)) == 0;
  std::vector<uint8_t> buffer(1 << 20);
  off_t at = static_cast<off_t>(kHeaderAreaSize);
  while (ok) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // only holes remain
    const off_t hole = lseek(in, data, SEEK_HOLE);
    // Whole data units: a data run starts and ends on a block boundary.
    for (off_t pos = data / 512 * 512; ok && pos < hole;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())));
      ok = pread(in, buffer.data(), n, pos) == static_cast<ssize_t>(n);
      if (!ok) break;
      DecryptSectors(buffer.data(), static_cast<uint64_t>(pos) / kDataUnitSize, n / kDataUnitSize, *ctx);
      ok = pwrite(out, buffer.data(), n, pos - static_cast<off_t>(kHeaderAreaSize)) ==
           static_cast<ssize_t>(n);
      pos += static_cast<off_t>(n);
    }
    at = hole;
  }
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  if (keysOut != nullptr) *keysOut = std::move(ctx);
  return ok ? kMountSuccess : -1;
}

}  // namespace Norvane::test
