#include <cstdio>
#include <string_view>

#include "desktop/schedules/apply_main.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--apply-schedules") {
      return skarvel::schedules::apply_schedules(argc, argv);
    }
  }
  (void)std::fputs("error: this build of skarvel-desktop has no window; use "
                   "skarvel-desktop --apply-schedules [-c FILE]\n",
                   stderr);
  return 2;
}
