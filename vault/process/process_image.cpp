/*
 * Asks for the executable path on every call and does a plain substring search, so an empty text
 * matches any usable path.
 */
#include "vault/process/process_image.h"

#include <unistd.h>

#include <string>

#include "platform/processes.h"

namespace Norvane {
namespace {

constexpr size_t kImageNameLimit = 128;

}  // namespace

bool ProcessImageContains(std::string_view text) {
  const std::string image = ProcessExecutable(::getpid());
  if (image.empty() || image.size() >= kImageNameLimit) return false;
  return image.find(text) != std::string::npos;
}

}  // namespace Norvane
