// Sign-in and server availability: the process's controller taken with a
// silent sign-in where one is possible (else through the sign-in
// notification), the session watchdog, the home server and the switch to
// another primary server.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/token/codec/token_id.h"
#include "core/vault/nrv_file_system.h"
#include "platform/busy_lock.h"

namespace Norvane {

class NorvaneGui;

inline constexpr std::string_view kSignInNotificationText =
    "An application is trying to use NorvaneVault, but it is locked. Select this message to sign in.";
inline constexpr std::string_view kSignInNotificationTitle = "Sign In Required";
// No sign-in is tried this long after a refusal, cancellation or sign-out.
inline constexpr int64_t kRefusalQuietSeconds = 2;
inline constexpr int64_t kIdleSeconds = 600;
inline constexpr int64_t kIdleWithOpenFilesSeconds = 1800;
inline constexpr uint32_t kWatchdogPeriodMs = 4000;

class VaultController {
 public:
  VaultController();
  ~VaultController();

  BusyLock lock;
  std::unique_ptr<NorvaneGui> gui;
  int64_t lastRefusal = 0;
  int64_t lastActivity = 0;
  uint32_t lastMessageCount = 0;
  bool watchdogRunning = false;
  TokenId signedInToken{};
  // The token session the watchdog asks about reader and card changes.
  std::unique_ptr<NrUsbToken> watchToken;
  int32_t watchCounter = 0;
};

class ControllerGuard {
 public:
  ControllerGuard() = default;
  ~ControllerGuard() { Release(); }
  ControllerGuard(const ControllerGuard&) = delete;
  ControllerGuard& operator=(const ControllerGuard&) = delete;

  VaultController* controller = nullptr;
  // Clears the dialogs' parent window and lets the lock go.
  void Release();
  // Hands the held lock to a session guard (the controller stays
  // the caller's until that guard lets go).
  BusyLock* Detach();
};

// 2 outside the drive role (nothing held); else the guard holds the lock,
// also when the answer is not 0. With a link: signed in quietly where that
// is possible (NorvaneGui::HandleUrl quiet), else through the notification.
[[nodiscard]] uint32_t AcquireController(ControllerGuard& out, uintptr_t owner, const VaultUrl* url);

// One round; true while the watchdog must go on.
bool SessionWatchdog(bool force);
// Starts the thread when it is not running (under the controller lock).
void StartSessionWatchdog();

void ComputeHomeUrl();
void SetPrimaryVaultServer(uintptr_t owner, std::string_view server);
bool IsMasterSignedIn();

}  // namespace Norvane
