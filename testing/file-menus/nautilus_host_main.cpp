// The file manager as the vault menu's tests need it: a GTK 4 process (as
// Nautilus is) that loads the extension, asks its menu provider for the
// items of a selection or a folder's background and prints their labels,
// one "item: " line each; with a label to activate, activates it as a click
// does, and after Copy Norvane Link reads the clipboard back with
// `xclip -o` while this process serves it ("clipboard: " line).
//
//   norvane-nautilus-host EXTENSION items|background PATH [LABEL]
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "shell_ext/test_nautilus_host.h"

namespace {

struct ClipboardRead {
  GMainLoop* loop = nullptr;
  std::string text;
};

// Runs xclip while this process's loop serves the selection it asks for.
std::string ReadClipboardWithXclip() {
  const char* argv[] = {"xclip", "-o", "-selection", "clipboard", nullptr};
  GPid pid = 0;
  int out = -1;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                                nullptr, &out, nullptr, nullptr))
    return "(xclip did not start)";
  ClipboardRead read;
  read.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* channel = g_io_channel_unix_new(out);
  g_io_channel_set_close_on_unref(channel, TRUE);
  g_io_channel_set_encoding(channel, nullptr, nullptr);
  g_io_add_watch(
      channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* source, GIOCondition, gpointer data) -> gboolean {
        auto* r = static_cast<ClipboardRead*>(data);
        char buffer[4096];
        gsize n = 0;
        const GIOStatus status = g_io_channel_read_chars(source, buffer, sizeof buffer, &n, nullptr);
        r->text.append(buffer, n);
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
          g_main_loop_quit(r->loop);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &read);
  g_main_loop_run(read.loop);
  g_io_channel_unref(channel);
  g_main_loop_unref(read.loop);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  return read.text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s EXTENSION items|background PATH [LABEL]\n", argv[0]);
    return 2;
  }
  gtk_init();
  Norvane::test::ExtensionMenu menu(argv[1]);
  if (!menu.loaded()) return 3;
  const std::string kind = argv[2];
  const auto items = kind == "background" ? menu.BackgroundItemsFor(argv[3]) : menu.ItemsFor({argv[3]});
  for (const auto& item : items) std::printf("item: %s\n", item.label.c_str());
  if (argc > 4) {
    const std::string label = argv[4];
    bool found = false;
    for (const auto& item : items) {
      if (item.label != label) continue;
      found = true;
      nautilus_menu_item_activate(item.object);
    }
    if (!found) return 4;
    if (label == "Copy Norvane Link") std::printf("clipboard: %s\n", ReadClipboardWithXclip().c_str());
  }
  std::fflush(stdout);
  return 0;
}
