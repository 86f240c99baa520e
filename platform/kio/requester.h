// Who a request runs for. The front ends take the caller's uid, gid and
// groups from the socket; kio opens every file and device that a request
// names with those rights (per-thread fsuid, fsgid and groups), so the
// daemon reaches nothing that the caller could not open himself.
#pragma once
#include <sys/types.h>

#include <optional>
#include <vector>

namespace Norvane::kio {

struct Requester {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  pid_t pid = 0;
  // Requests the driver or the system sends itself.
  bool systemThread = true;

  static Requester System() { return Requester{}; }
};

// The requester of the calling thread: the front end's caller while it
// dispatches, else the system.
const Requester& CurrentRequester();

// Sets the calling thread's requester for the life of the scope.
class RequesterScope {
 public:
  explicit RequesterScope(const Requester& r);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

 private:
  const Requester* previous_;
};

// Administrators: uid 0, and members of the configured group.
void SetAdministratorGroup(std::optional<gid_t> gid);
bool IsAdministrator(const Requester& r);

// Takes on the requester's file-system identity on the calling thread for
// the life of the scope (fsuid, fsgid, supplementary groups); root's file
// capabilities drop with it. ok() is false when the identity could not be
// taken, and nothing may be opened then.
class ActAsRequester {
 public:
  explicit ActAsRequester(const Requester& r);
  ~ActAsRequester();
  bool ok() const { return ok_; }
  ActAsRequester(const ActAsRequester&) = delete;
  ActAsRequester& operator=(const ActAsRequester&) = delete;

 private:
  bool switched_ = false;
  bool ok_ = true;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

}  // namespace Norvane::kio
