// CRC-32 of the reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF (as in ISO-HDLC and IEEE 802.3).
#pragma once
#include <cstddef>
#include <cstdint>

namespace Norvane {

uint32_t Crc32(const uint8_t* data, size_t length);
// CRC-32 of the four bytes of a 32-bit word as they lie in memory.
uint32_t Crc32OfWord(const uint8_t word[4]);

}  // namespace Norvane
