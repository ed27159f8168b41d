// Helpers shared by the command files of the control program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "ctl/ctl.h"

namespace fh::ctl {

// Writes "fhctl: MSG" and returns exit status 1.
int fatal(Env& env, std::string_view msg);

// Parses a command's flags (args[0] is the command word). An exit status when the command
// ends here: 0 after -h, 2 after a bad flag; none to go on.
std::optional<int> parseFlags(FlagSet& flags, const std::vector<std::string>& args, Env& env);

// "-" for an empty text, the text otherwise.
std::string orDash(const std::string& s);

using Command = int (*)(Env&, const std::vector<std::string>&);
int snapshotsCmd(Env& env, const std::vector<std::string>& args);
int browseCmd(Env& env, const std::vector<std::string>& args);
int restoreCmd(Env& env, const std::vector<std::string>& args);

// The control-plane command of that word; none for any other word.
std::optional<Command> controlCommand(std::string_view word);

}  // namespace fh::ctl
