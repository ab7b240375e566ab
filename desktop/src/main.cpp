// velmora-desktop: the program entry calls run_desktop and nothing else.
#include "lib/gui/desktop_app.hpp"

int main(int argc, char** argv) {
  return velmora::desktop::run_desktop(argc, argv);
}
