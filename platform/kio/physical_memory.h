// Physical memory as the driver maps it. Here it is a file that stands for
// the memory from kPhysicalMemoryBase on (the loader's page); nothing else
// can be mapped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Norvane::kio {

inline constexpr uint64_t kPhysicalMemoryBase = 0x90000;

// The file that backs physical memory; empty for none.
void SetPhysicalMemoryFile(std::string path);

// Maps [address, address + length); null when that is not backed.
uint8_t* MmMapIoSpace(uint64_t address, size_t length);
void MmUnmapIoSpace(uint8_t* mapped, size_t length);

}  // namespace Norvane::kio
