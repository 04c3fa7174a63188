/* pelko-alert-dialog: one application-modal alert as a GTK dialog on the
 * desktop (the display in DISPLAY or WAYLAND_DISPLAY). Prints the index of the
 * chosen button; Escape or closing the window answers the cancelling button.
 *   pelko-alert-dialog MESSAGE INFORMATIVE CANCEL BUTTON...
 * Exit status 0 with an answer, 2 for bad arguments, 3 when no display opens.
 * A process of its own: GTK wants the thread that owns its main context, and
 * the host's main thread belongs to the host. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct answer {
  int chosen;
  int cancel;
  GMainLoop* loop;
};

static void on_response(GtkDialog* dialog, int response, gpointer data) {
  struct answer* a = data;
  (void)dialog;
  a->chosen = response >= 0 ? response : a->cancel;
  g_main_loop_quit(a->loop);
}

/* Button labels are shown as given: an underscore is no mnemonic. */
static char* plain_label(const char* label) {
  GString* out = g_string_new(NULL);
  for (const char* p = label; *p; ++p) {
    if (*p == '_') g_string_append_c(out, '_');
    g_string_append_c(out, *p);
  }
  return g_string_free(out, FALSE);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: pelko-alert-dialog MESSAGE INFORMATIVE CANCEL BUTTON...\n");
    return 2;
  }
  const int buttons = argc - 4;
  char* end = NULL;
  const long cancel = strtol(argv[3], &end, 10);
  if (!*argv[3] || *end || cancel < 0 || cancel >= buttons) {
    fprintf(stderr, "pelko-alert-dialog: CANCEL must name one of the %d buttons\n", buttons);
    return 2;
  }
  /* Software drawing: a dialog needs no GPU, and a virtual display has none. */
  setenv("GSK_RENDERER", "cairo", 0);
  if (!gtk_init_check()) {
    fprintf(stderr, "pelko-alert-dialog: cannot open the display\n");
    return 3;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* dialog = gtk_message_dialog_new(NULL, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", argv[1]);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", argv[2]);
  for (int i = 0; i < buttons; ++i) {
    char* label = plain_label(argv[4 + i]);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label, i);
    g_free(label);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  G_GNUC_END_IGNORE_DEPRECATIONS
  /* The title names the window for the desktop (and for tests that find it). */
  gtk_window_set_title(GTK_WINDOW(dialog), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 400, -1);
  struct answer a = {(int)cancel, (int)cancel, g_main_loop_new(NULL, FALSE)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), &a);
  gtk_window_present(GTK_WINDOW(dialog));
  g_main_loop_run(a.loop);
  gtk_window_destroy(GTK_WINDOW(dialog));
  g_main_loop_unref(a.loop);
  printf("%d\n", a.chosen);
  return fflush(stdout) == 0 ? 0 : 1;
}
