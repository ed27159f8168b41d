// A stand-in for the Kopia program in the engine's unit tests. It records each call and
// replays scripted answers.
//
// Its folder is that of $KOPIA_CONFIG_PATH. There it reads "fake-kopia.json":
//   {"rules": [{"args": ["blob", "list"], "responses": [{...}, {...}]}, ...]}
// The first rule whose "args" begin the call's arguments answers; its N-th use takes the
// N-th response (the last one repeats). A response may hold:
//   "stdout", "stderr"   text written as it is ("\r" progress lines included)
//   "exit"               the exit status (default 0)
//   "lines"              {"count": N, "text": "... {i} ..."}: N stdout lines, {i} numbered
//   "hang"               true: after writing, wait until killed
//   "touchConfig"        true: create the connection file (mode 0644); "removeConfig": delete it
//   "files"              {"relative/path": N}: write files of N bytes under its folder
// Calls without a rule succeed silently. Each call appends one JSON line to
// "fake-kopia.log": {"args": [...], "env": {"KOPIA_...": ...}, "cwd": "...", "rule": i}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  const char* cfg = std::getenv("KOPIA_CONFIG_PATH");
  if (cfg == nullptr) {
    std::fputs("fake kopia: KOPIA_CONFIG_PATH is not set\n", stderr);
    return 99;
  }
  std::filesystem::path configPath(cfg);
  auto dir = configPath.parent_path();
  std::vector<std::string> args(argv + 1, argv + argc);

  nlohmann::json script = nlohmann::json::object();
  if (auto text = readAll(dir / "fake-kopia.json"); !text.empty()) script = nlohmann::json::parse(text);

  int ruleIndex = -1;
  const auto& rules = script.value("rules", nlohmann::json::array());
  for (size_t i = 0; i < rules.size() && ruleIndex < 0; ++i) {
    auto want = rules[i]["args"].get<std::vector<std::string>>();
    if (want.size() <= args.size() && std::equal(want.begin(), want.end(), args.begin())) {
      ruleIndex = static_cast<int>(i);
    }
  }
  // The engine runs some commands side by side: one stand-in at a time reads and appends the
  // log, or a reader could meet half a line (appends are not atomic on every platform). A
  // folder is the lock, since creating one is atomic everywhere.
  struct LogLock {
    std::filesystem::path p;
    explicit LogLock(std::filesystem::path path) : p(std::move(path)) {
      std::error_code ec;
      while (!std::filesystem::create_directory(p, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LogLock() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  };
  auto lock = std::make_unique<LogLock>(dir / "fake-kopia.lock");
  // How often this rule answered before picks the response.
  size_t uses = 0;
  {
    std::ifstream log(dir / "fake-kopia.log");
    for (std::string line; std::getline(log, line);) {
      if (!line.empty() && nlohmann::json::parse(line).value("rule", -2) == ruleIndex) ++uses;
    }
  }
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("KOPIA_", 0) == 0) env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  }
  nlohmann::json rec{
      {"args", args}, {"env", env}, {"cwd", std::filesystem::current_path().string()}, {"rule", ruleIndex}};
  {
    std::ofstream log(dir / "fake-kopia.log", std::ios::app);
    log << rec.dump() << "\n";
  }
  lock.reset();  // before any output: a stand-in that is killed mid-output must not keep it
  if (ruleIndex < 0) return 0;
  const auto& responses = rules[ruleIndex]["responses"];
  if (responses.empty()) return 0;
  const auto& r = responses[std::min(uses, responses.size() - 1)];

  if (r.value("touchConfig", false)) {
    std::ofstream(configPath) << "{}";
    // Readable to everyone whatever the umask, so only the engine's own restriction can make it private.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(configPath,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    ec);
  }
  if (r.value("removeConfig", false)) std::filesystem::remove(configPath);
  const auto files = r.value("files", nlohmann::json::object());
  for (const auto& [rel, size] : files.items()) {
    auto p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size.get<size_t>(), 'x');
  }
  std::string out = r.value("stdout", ""), err = r.value("stderr", "");
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (r.contains("lines")) {
    auto count = r["lines"].value("count", 0);
    auto text = r["lines"].value("text", std::string());
    for (int i = 0; i < count; ++i) {
      std::string line = text;
      for (auto at = line.find("{i}"); at != std::string::npos; at = line.find("{i}")) {
        line.replace(at, 3, std::to_string(i));
      }
      line += "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
  std::fflush(stdout);
  if (r.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return r.value("exit", 0);
}
