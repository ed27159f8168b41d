// The console endpoint file: where the agent tells the tray its console address and token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace fh::consoleendpoint {

struct Info {
  std::string URL;    // the launch address with the token in its query
  std::string Addr;   // the listener's host:port
  std::string Token;  // the console's access token
  int64_t PID = 0;    // the agent that wrote the file; for diagnosis only
};
template <class V>
void JsonFields(V& v, Info& r) {
  v("url", r.URL);
  v("addr", r.Addr);
  v("token", r.Token);
  v("pid", r.PID);
}

// Where the agent publishes its endpoint and the tray looks for it, when neither is told another
// file: %ProgramData%\Fernhollow\console.json (C:\ProgramData when the variable is empty).
// Elsewhere the folder is the one posixFolder names for this process. The agent and the tray
// both call this one function, so they agree without configuration.
std::string DefaultPath();

// Publishes the endpoint: creates the folder (0755) and replaces the file atomically (a ".tmp"
// sibling renamed over it), written as indented JSON with no final line feed. The token in it
// grants the console's powers, so the file is never readable by everyone: on Windows only the
// system, administrators and interactively signed-in users may read it; elsewhere the owner and,
// when the group exists, the "fernhollow" group (the tray users') — mode 0640, else 0600.
// Returns the first failing step's error unchanged.
Result<> Write(const std::string& path, const std::string& url, const std::string& addr, const std::string& token,
               int64_t pid);

// Loads the file; unknown keys are ignored, missing ones read as empty or zero, nothing is checked.
Result<Info> Read(const std::string& path);

// This process's id.
int64_t ProcessID();

// The group whose members (the tray users) may read the file on POSIX systems.
inline constexpr const char* kReaderGroup = "fernhollow";

// Platform part of Write: writes `data` to `tmp` with the access rights above and renames it to `path`.
Result<> writeRestricted(const std::string& tmp, const std::string& path, const std::string& data);
// Reads the whole file without keeping a writer from replacing it meanwhile.
Result<std::string> readShared(const std::string& path);
// The platform part of DefaultPath: the folder that holds console.json.
std::string defaultFolder();

// What decides the endpoint's folder on POSIX systems.
struct PosixPlace {
  std::optional<std::string> programData;  // $ProgramData
  bool systemFolderExists = false;         // /run/fernhollow is there (the service's runtime folder)
  bool root = false;                       // this process runs as root
  std::optional<std::string> runtimeDir;   // $XDG_RUNTIME_DIR
};
// $ProgramData/Fernhollow when that is set. Otherwise /run/fernhollow (cleared at boot) for root
// and whenever that folder exists, so a tray finds the service's agent; else the user's own
// runtime folder $XDG_RUNTIME_DIR/fernhollow, where an agent started by hand and that user's tray
// meet; /run/fernhollow when there is no runtime folder either.
std::string posixFolder(const PosixPlace& p);
inline constexpr const char* kSystemFolder = "/run/fernhollow";

}  // namespace fh::consoleendpoint
