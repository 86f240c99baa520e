// Waits (up to 15 s) until SCardListReaders shows every reader that the rig
// announces in NORVANE_RIG_READERS.
#include <PCSC/winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Exits with 0 once enough readers show, 1 after the time limit and 2 without the variable.
// Readers are counted, not matched by name.
int main(int argc, char** argv) {
  const bool list = argc > 1 && std::string(argv[1]) == "--list";
  const char* env = std::getenv("NORVANE_RIG_READERS");
  if (env == nullptr) {
    std::fprintf(stderr, "rig_wait: NORVANE_RIG_READERS is not set\n");
    return 2;
  }
  size_t wanted = 0;
  // Each ';' ends one name, so "A;B;" gives 2.
  for (const char* p = env; *p; ++p) wanted += *p == ';';
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Kept across rounds, so the timeout message shows the count from the last listing that worked.
  size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    SCARDCONTEXT ctx = 0;
    DWORD len = 0;
    std::string buf;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
      // The first call asks for the length alone, the second fills the buffer.
      if (SCardListReaders(ctx, nullptr, nullptr, &len) == SCARD_S_SUCCESS) {
        buf.assign(len, '\0');
        if (SCardListReaders(ctx, nullptr, buf.data(), &len) == SCARD_S_SUCCESS) {
          seen = 0;
          // Each name ends in a zero byte and an empty name ends the list.
          for (size_t i = 0; i < len && buf[i] != '\0'; i += std::strlen(&buf[i]) + 1) ++seen;
        }
      }
      SCardReleaseContext(ctx);
      if (seen >= wanted) {
        if (list)
          for (size_t i = 0; i < len && buf[i] != '\0'; i += std::strlen(&buf[i]) + 1)
            std::printf("reader: %s\n", &buf[i]);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "rig_wait: pcscd shows %zu of %zu readers\n", seen, wanted);
  return 1;
}
