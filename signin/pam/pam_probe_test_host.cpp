// A PAM host for the module's tests: authenticates one user of one service
// with a conversation that answers every hidden prompt with the first line
// of standard input, and then reports how many threads the process has
// before pam_start and after pam_end ("threads 1 1").
#include <dirent.h>
#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

std::string g_answer;

int Converse(int count, const pam_message** messages, pam_response** responses, void*) {
  auto* out = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const pam_message* m = messages[i];
    if (m->msg_style == PAM_PROMPT_ECHO_OFF || m->msg_style == PAM_PROMPT_ECHO_ON) out[i].resp = strdup(g_answer.c_str());
    else std::cout << m->msg << "\n";
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <service> <user> < answer\n";
    return 2;
  }
  std::getline(std::cin, g_answer);
  const int before = Threads();
  const pam_conv conversation{Converse, nullptr};
  pam_handle_t* pamh = nullptr;
  int r = pam_start(argv[1], argv[2], &conversation, &pamh);
  if (r == PAM_SUCCESS) r = pam_authenticate(pamh, 0);
  std::cout << "authenticate " << (r == PAM_SUCCESS ? "ok" : pam_strerror(pamh, r)) << "\n";
  pam_end(pamh, r);
  std::cout << "threads " << before << " " << Threads() << "\n";
  return r == PAM_SUCCESS ? 0 : 1;
}
