/*
 * Turns the module's arguments into a ModuleOptions in one pass. An argument of no known form, or
 * a wait that is malformed or out of range, goes to the unknown list and leaves the earlier value
 * standing; PinlessFor then answers from the collected names.
 */
#include "signin/pam/module_options.h"

#include <algorithm>
#include <charconv>

namespace Norvane::signin {

bool ModuleOptions::PinlessFor(std::string_view service) const {
  return !service.empty() && std::find(pinlessServices.begin(), pinlessServices.end(), service) != pinlessServices.end();
}

ModuleOptions ParseModuleOptions(int argc, const char* const* argv) {
  ModuleOptions options;
  constexpr std::string_view kPinless = "pinless=", kWait = "token_wait=";
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg == "refused") {
      options.refused = true;
    } else if (arg.starts_with(kPinless)) {
      std::string_view list = arg.substr(kPinless.size());
      while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (!name.empty()) options.pinlessServices.emplace_back(name);
        // The npos case comes first: npos + 1 wraps to 0 and would give the same list again
        // without end. "a,,b" yields a and b.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    } else if (arg.starts_with(kWait)) {
      const std::string_view digits = arg.substr(kWait.size());
      int seconds = -1;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      // "5s" stops short of the end and "121" is over the bound: both are unknown.
      if (error == std::errc{} && end == digits.data() + digits.size() && seconds >= 0 &&
          seconds <= kMaxTokenWaitSeconds)
        options.tokenWaitSeconds = seconds;
      else
        options.unknown.emplace_back(arg);
    } else {
      options.unknown.emplace_back(arg);
    }
  }
  return options;
}

}  // namespace Norvane::signin
