// fhui: the tray program. The tray icon arrives with its own work; this build says so plainly.
#include <cstdio>

int main() {
  std::fputs(
      "fhui: the tray program is not available in this build yet; open the console address that fhagent "
      "prints instead\n",
      stderr);
  return 1;
}
