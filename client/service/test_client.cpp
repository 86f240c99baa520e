// A stand-in client for the tests of ending other clients. With the
// argument "terminate" it ends other clients itself and prints each answer
// until one is not 0. With NORVANE_TEST_CLIENT_RECORD naming a file, it
// writes its arguments there, one a line, and ends. Otherwise it waits to be
// ended.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "client/service/driver_service.h"

int main(int argc, char** argv) {
  if (const char* record = std::getenv("NORVANE_TEST_CLIENT_RECORD")) {
    std::ofstream out(record);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "terminate") == 0) {
    int rc;
    do {
      rc = Norvane::TerminateOtherClients();
      std::printf("%d\n", rc);
    } while (rc == Norvane::kTerminateOk);
    return 0;
  }
  std::printf("waiting\n");
  std::fflush(stdout);
  for (;;) pause();
}
