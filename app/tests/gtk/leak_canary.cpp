// A leak of our own, made after the desktop libraries have started and made
// theirs: the leak settings of the desktop tests must still report it.
#include <gtk/gtk.h>

#include <cstring>

namespace {

void *volatile last_block;

[[gnu::noinline]] void lose_a_block() {
  void *block = g_malloc(4321);
  std::memset(block, 0x5a, 4321);
  last_block = block;
  last_block = nullptr;
}

} // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("canary"));
  gtk_widget_show_all(window);
  while (gtk_events_pending())
    gtk_main_iteration();
  gtk_widget_destroy(window);
  lose_a_block();
  return 0;
}
