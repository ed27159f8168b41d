// A program started by the process tests: each argument pair is one step.
//   out TEXT | err TEXT   write TEXT to standard output or error
//   env NAME              write the variable's value (or "<unset>") and a line feed
//   pwd                   write the working folder and a line feed
//   priority              write "low" or "normal" and a line feed
//   spawn -               start a hanging child and write its process id and a line feed
//   alive PID             exit 0 when the process lives, else 3
//   bytes N               write N bytes of "x" to standard output without a line feed
//   exit N                exit with status N
//   hang -                wait until killed
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "helper.h"

using namespace fh::process::testhelper;

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string op = argv[i], arg = argv[i + 1];
    if (op == "out") {
      std::fputs(arg.c_str(), stdout);
    } else if (op == "err") {
      std::fputs(arg.c_str(), stderr);
    } else if (op == "env") {
      const char* v = std::getenv(arg.c_str());
      std::printf("%s\n", v ? v : "<unset>");
    } else if (op == "pwd") {
      std::printf("%s\n", std::filesystem::current_path().string().c_str());
    } else if (op == "priority") {
      std::printf("%s\n", priority().c_str());
    } else if (op == "spawn") {
      std::printf("%ld\n", spawnHangingChild(argv[0]));
    } else if (op == "alive") {
      return alive(std::atol(arg.c_str())) ? 0 : 3;
    } else if (op == "bytes") {
      std::string s(std::stoul(arg), 'x');
      std::fwrite(s.data(), 1, s.size(), stdout);
    } else if (op == "exit") {
      std::fflush(stdout);
      std::fflush(stderr);
      return std::atoi(arg.c_str());
    } else if (op == "hang") {
      std::fflush(stdout);
      std::fflush(stderr);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::fflush(stdout);
    std::fflush(stderr);
  }
  return 0;
}
