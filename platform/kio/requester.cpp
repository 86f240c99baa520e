/*
 * Keeps, per thread, whom a request runs for, and switches the thread's file rights to match.
 * RequesterScope sets the thread-local pointer that CurrentRequester reads; ActAsRequester changes
 * the kernel's ids of the thread, so a scope alone changes no rights. Both undo their change on
 * destruction, on the same thread.
 */
#include "platform/kio/requester.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace Norvane::kio {
namespace {

const Requester kSystem = Requester::System();
thread_local const Requester* t_requester = nullptr;
std::atomic<int64_t> g_adminGroup{-1};

// The raw system calls change the calling thread only; the C library's
// wrappers of setgroups change every thread of the process.
long SetFsUid(uid_t uid) { return syscall(SYS_setfsuid, uid); }
long SetFsGid(gid_t gid) { return syscall(SYS_setfsgid, gid); }
long SetGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

}  // namespace

const Requester& CurrentRequester() { return t_requester ? *t_requester : kSystem; }

// Only the address is kept, so r must outlive the scope; previous_ lets scopes nest.
RequesterScope::RequesterScope(const Requester& r) : previous_(t_requester) { t_requester = &r; }
RequesterScope::~RequesterScope() { t_requester = previous_; }

// The 64-bit value leaves -1 free for "no group", whatever the gid.
void SetAdministratorGroup(std::optional<gid_t> gid) { g_adminGroup = gid ? int64_t(*gid) : -1; }

bool IsAdministrator(const Requester& r) {
  if (r.systemThread || r.uid == 0) return true;
  int64_t admin = g_adminGroup.load();
  if (admin < 0) return false;
  gid_t g = static_cast<gid_t>(admin);
  return r.gid == g || std::find(r.groups.begin(), r.groups.end(), g) != r.groups.end();
}

ActAsRequester::ActAsRequester(const Requester& r) {
  if (r.systemThread) return;
  // setfsuid changes nothing for -1 and returns the current id.
  savedUid_ = static_cast<uid_t>(SetFsUid(static_cast<uid_t>(-1)));
  savedGid_ = static_cast<gid_t>(SetFsGid(static_cast<gid_t>(-1)));
  int n = getgroups(0, nullptr);
  savedGroups_.resize(n > 0 ? n : 0);
  if (n > 0) getgroups(n, savedGroups_.data());
  // Set before the first change, so the destructor restores even after a failed SetGroups.
  switched_ = true;
  // Groups first, while the thread still has the right to set them.
  if (SetGroups(r.groups) != 0) {
    ok_ = false;
    return;
  }
  SetFsGid(r.gid);
  SetFsUid(r.uid);
  // setfsuid reports no errors, so the ids are read back.
  ok_ = static_cast<uid_t>(SetFsUid(static_cast<uid_t>(-1))) == r.uid &&
        static_cast<gid_t>(SetFsGid(static_cast<gid_t>(-1))) == r.gid;
}

ActAsRequester::~ActAsRequester() {
  if (!switched_) return;
  SetFsUid(savedUid_);
  SetFsGid(savedGid_);
  SetGroups(savedGroups_);
}

}  // namespace Norvane::kio
