// Volume arrival and removal announcements to our own programs of this
// user (WM_DEVICECHANGE with a volume record, broadcast to the top-level
// windows on Windows).
//
// Each listening program binds a Unix stream socket, volume-<pid>.sock, in
// the user's runtime folder (the single-instance finder's folder). An
// announcement goes to every such socket whose peer is this user
// (SO_PEERCRED): the 24-byte message, then one byte of answer once the
// listener's handler has run. The sender waits at most the time-out for
// each listener, like a send with time-out.
//
// Message, little-endian: event u32, then the volume record
// (DEV_BROADCAST_VOLUME): size u32 = 20, device type u32 = 2 (volume),
// reserved u32, unit mask u32, flags u16, two bytes of padding.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Norvane {

inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr uint32_t DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVTYP_VOLUME = 2;

inline constexpr size_t kVolumeMessageSize = 24;
inline constexpr size_t kVolumeRecordSize = 20;
inline constexpr int kVolumeBroadcastTimeoutMs = 1000;

struct VolumeChange {
  uint32_t event = 0;
  uint32_t unitMask = 0;
  bool operator==(const VolumeChange&) const = default;
};

std::array<uint8_t, kVolumeMessageSize> EncodeVolumeChange(const VolumeChange& change);
// False for a message that is no volume record.
bool DecodeVolumeChange(const uint8_t* message, size_t size, VolumeChange& out);

// Sends the change to every listener of this user; returns how many
// answered within the time-out.
int BroadcastVolumeMessage(const VolumeChange& change, int timeoutMs = kVolumeBroadcastTimeoutMs);

// The listening side, owned by a program's main window.
class VolumeChangeListener {
 public:
  // Runs on the listener's thread.
  using Handler = std::function<void(const VolumeChange&)>;

  VolumeChangeListener();
  ~VolumeChangeListener();
  VolumeChangeListener(const VolumeChangeListener&) = delete;
  VolumeChangeListener& operator=(const VolumeChangeListener&) = delete;

  // Binds volume-<pid>.sock and serves on a thread of its own.
  [[nodiscard]] bool Start(Handler handler);
  // Stops serving and removes the socket.
  void Stop();

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace Norvane
