// The binary's subcommands, for operators: `ledvar backup DEST`, `ledvar keys new NAME ROLE`.
// Without arguments the binary is the server.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config.h"

namespace ledvar {

// Runs, on the store that `config` names, the subcommand that `args` names (args[0] is its name)
// and returns the process's exit status: 0 when done, 1 when it failed (the reason on standard
// error), 2 for a command line that names no known command.
int RunCommand(std::span<const std::string_view> args, const Config& config);

}  // namespace ledvar
