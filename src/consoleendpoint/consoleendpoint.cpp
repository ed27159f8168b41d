/*
 * Turns the endpoint into JSON and back, leaving the folder choice, access rights and file
 * handling to functions each platform supplies. Write makes the folder before handing the text
 * over, and posixFolder decides from its argument alone, without asking the system.
 */
#include "consoleendpoint/consoleendpoint.h"

#include <filesystem>

#include "base/files.h"

namespace fh::consoleendpoint {

std::string DefaultPath() {
  auto p = PathFromUtf8(defaultFolder()) / "console.json";
  return PathToUtf8(p.make_preferred());
}

std::string posixFolder(const PosixPlace& p) {
  if (p.programData && !p.programData->empty()) return *p.programData + "/Fernhollow";
  if (p.root || p.systemFolderExists) return kSystemFolder;
  if (p.runtimeDir && !p.runtimeDir->empty()) return *p.runtimeDir + "/fernhollow";
  return kSystemFolder;
}

Result<> Write(const std::string& path, const std::string& url, const std::string& addr, const std::string& token,
               int64_t pid) {
  auto folder = PathFromUtf8(path).parent_path();
  // A bare file name has an empty parent; there is then no folder to make.
  if (!folder.empty()) {
    if (auto r = MakeDirs(folder); !r) return r;
  }
  std::string data = json::MarshalIndent(json::Encode(Info{url, addr, token, pid}));
  return writeRestricted(path + ".tmp", path, data);
}

Result<Info> Read(const std::string& path) {
  auto data = readShared(path);
  if (!data) return data.error();
  return json::Unmarshal<Info>(*data);
}

}  // namespace fh::consoleendpoint
