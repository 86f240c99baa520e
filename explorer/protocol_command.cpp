#include <gio/gdesktopappinfo.h>

#include <memory>

#include "explorer/explorer_views.h"
#include "platform/url_protocol.h"

namespace Norvane {

std::string ReadUrlProtocolCommand() {
  // xdg-mime rather than GIO's own lookup: GIO caches the handlers for the
  // life of the process, so a handler set later would not be seen.
  const std::string entry = XdgMimeAnswer({"query", "default", "x-scheme-handler/" + std::string(kNrvScheme)});
  if (entry.empty()) return {};
  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(g_desktop_app_info_new(entry.c_str()),
                                                                   g_object_unref);
  if (!info) return {};
  const char* program = g_app_info_get_executable(G_APP_INFO(info.get()));
  if (program == nullptr || *program == '\0') return {};
  std::unique_ptr<gchar, decltype(&g_free)> path(g_find_program_in_path(program), g_free);
  return path ? std::string(path.get()) : std::string();
}

}  // namespace Norvane
