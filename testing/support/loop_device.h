// Partitioned disk images and loop devices over them, for the tests of
// partition hosts.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Norvane::test {

// A disk image of 8 MiB with an MBR: partition 1 (type 0x83) at sector 2048
// for 4096 sectors, partition 2 (type 0x07) at sector 6144 for 10240 sectors.
inline std::string MakePartitionedImage(const std::string& path) {
  std::vector<uint8_t> mbr(512, 0);
  auto le32 = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  };
  auto entry = [&](int i, uint8_t type, uint32_t first, uint32_t count) {
    uint8_t* e = &mbr[446 + 16 * i];
    e[4] = type;
    le32(e + 8, first);
    le32(e + 12, count);
  };
  entry(0, 0x83, 2048, 4096);
  entry(1, 0x07, 6144, 10240);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(512, write(fd, mbr.data(), mbr.size()));
  EXPECT_EQ(0, ftruncate(fd, 8 << 20));
  close(fd);
  return path;
}

// A loop device over the image (read-only if asked), detached at the end;
// empty where loop devices cannot be made.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image, bool readOnly = false) {
    std::string cmd = std::string("losetup -f --show ") + (readOnly ? "-r " : "") + image + " 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[128] = {};
      if (fgets(line, sizeof line, p)) device_ = std::string(line, strcspn(line, "\n"));
      pclose(p);
    }
  }
  ~LoopDevice() {
    if (!device_.empty()) std::system(("losetup -d " + device_).c_str());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

}  // namespace Norvane::test
