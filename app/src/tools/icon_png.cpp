// Writes the two forms of the status-bar icon as PNG files, for a person to
// look at: icon_png <folder>.
#include <cstdio>
#include <fstream>
#include <string>

#include "icon/png.hpp"
#include "icon/status_icon.hpp"

int main(int argc, char **argv) {
  using namespace tindrell::app;
  if (argc != 2) {
    std::fprintf(stderr, "usage: icon_png <folder>\n");
    return 2;
  }
  for (bool connected : {false, true}) {
    std::string path = std::string(argv[1]) + (connected ? "/status-icon-connected.png" : "/status-icon.png");
    std::string png = encode_png_rgba(STATUS_ICON_SIZE, STATUS_ICON_SIZE, draw_status_icon(connected));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) {
      std::fprintf(stderr, "icon_png: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
