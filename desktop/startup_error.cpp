#include "startup_error.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "base/text.h"

namespace zarn::desktop {

void showStartupError(const Error& error) {
  std::string message = error.message();
  if (message.find('\0') != std::string::npos) message = "Zarn 启动失败";
  message = text::RepairUTF8(message);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Zarn");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The dialog runs a loop of its own, which the window's signal handlers do not end:
  // a logout or a service manager must still be able to close the box.
  guint sources[2] = {0, 0};
  int i = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    sources[i++] = g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_DELETE_EVENT);
          return G_SOURCE_CONTINUE;
        },
        dialog);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  for (guint source : sources) g_source_remove(source);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace zarn::desktop
