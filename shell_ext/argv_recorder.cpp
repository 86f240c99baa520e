// Stands in for the client program: writes its argument vector, the
// program name first, each ended by a zero byte, to $NORVANE_ARGV_RECORD.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* record = std::getenv("NORVANE_ARGV_RECORD");
  if (!record) return 2;
  std::ofstream out(record, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < argc; ++i) out << argv[i] << '\0';
  return out.flush() ? 0 : 1;
}
