// Connects a SimulatedToken as the card of one vpcd reader slot: Insert
// opens the TCP connection to the slot's port on 127.0.0.1 and serves the
// reader on a thread of its own; Remove closes it (the card leaves).
//
// Wire: every message is a 2-byte big-endian length and its bytes. From the
// reader, a 1-byte message is a control (0 power off, 1 power on, 2 reset,
// 4 ATR request, answered with the ATR); anything longer is a command APDU,
// answered with reply data and status word.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "testing/token-sim/simulated_token.h"

namespace Norvane::TokenSim {

class VpcdCard {
 public:
  // The token must outlive this object.
  VpcdCard(SimulatedToken& token, uint16_t port);
  ~VpcdCard();  // removes the card
  VpcdCard(const VpcdCard&) = delete;
  VpcdCard& operator=(const VpcdCard&) = delete;

  // Connects and starts serving; true when already inserted. On failure
  // `error` says why.
  bool Insert(std::string* error = nullptr);
  // Closes the connection and waits for the thread. Safe to call when the
  // card is already out (also after a removal fault or a reader that hung up).
  void Remove();
  // Whether the connection is up (false after a removal fault or hang-up).
  bool Inserted() const { return connected_.load(); }

 private:
  void Serve();
  // False when the connection must end.
  bool Answer(const Bytes& message);

  SimulatedToken& token_;
  uint16_t port_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> connected_{false};
};

}  // namespace Norvane::TokenSim
