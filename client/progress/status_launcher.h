// How the client starts a "Please Wait..." display. GTK lets only one
// thread of a process show windows, and that thread is blocked by the very
// operation the display is for, so the display runs in a helper process of
// ours, fed over a socket (status_channel.h).
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace Norvane {

// One display, pending or shown. Destroying it takes it away without
// waiting for the helper.
class StatusDisplay {
 public:
  virtual ~StatusDisplay() = default;
  // Hands new texts over; false when the display is gone.
  [[nodiscard]] virtual bool Update(std::string_view caption, std::string_view text) = 0;
};

class StatusLauncher {
 public:
  virtual ~StatusLauncher() = default;
  // A new display, shown after the grace period unless taken away first;
  // nullptr when it cannot be started.
  virtual std::unique_ptr<StatusDisplay> Launch(std::string_view caption, std::string_view text) = 0;
};

// Starts the helper program at `helperPath`.
class HelperStatusLauncher : public StatusLauncher {
 public:
  explicit HelperStatusLauncher(std::string helperPath) : helperPath_(std::move(helperPath)) {}
  std::unique_ptr<StatusDisplay> Launch(std::string_view caption, std::string_view text) override;

 private:
  std::string helperPath_;
};

// The helper beside the running program; empty when that cannot be told.
std::string StatusHelperBesideProgram();

}  // namespace Norvane
