// Finds secrets left in the clear in freed memory. A test program that links
// this module gets its global operator new and delete from it: while a
// FreedMemoryWatch lives, every block handed back through operator delete
// is searched for the watch's secrets before it is freed.
#pragma once
#include <string_view>
#include <vector>

namespace Norvane::test {

class FreedMemoryWatch {
 public:
  enum class Threads { kThisOne, kAll };
  // Secrets of up to 64 bytes, at most four. `ignore`, when given, is asked
  // at each free and keeps that block out of the search (e.g. the simulated
  // card's own frees).
  explicit FreedMemoryWatch(const std::vector<std::string_view>& secrets, Threads threads = Threads::kThisOne,
                            bool (*ignore)() = nullptr);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Freed blocks that held a secret since the watch began.
  int Found() const;
};

}  // namespace Norvane::test
