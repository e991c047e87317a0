// smmvars: inspect and edit UEFI variable store images offline.
//
// IMAGE is opened as the main store's flash area (machine/image_store.h) and every answer and
// every change comes from the driver's own services (GetVariable, GetNextVariableName,
// SetVariablePipeline, QueryVariableInfo) and its flash back-end, so the file always holds
// what the flash part would hold. The commands are in the table of tools/commands.cpp; the
// exit statuses in tools/cli.h.
#include <exception>
#include <iostream>

#include "tools/cli.h"

namespace {

int Run(int argc, char **argv) {
  std::string error;
  const std::optional<Arguments> args = ParseArguments(argc, argv, &error);
  if (!args) {
    return Usage(error);
  }
  if (args->Has("--version")) {
    if (args->options.size() != 1 || !args->positional.empty()) {
      return Usage("--version takes nothing else");
    }
    std::cout << "smmvars " << SMMVARS_VERSION << "\n";
    return kExitOk;
  }
  // The manual page and the completions, as the install writes them.
  if (args->Has("--man") || args->Has("--completion")) {
    if (args->options.size() != 1 || !args->positional.empty()) {
      return Usage("--man and --completion take nothing else");
    }
    if (args->Has("--man")) {
      std::cout << ManualPage(SMMVARS_VERSION);
      return kExitOk;
    }
    const std::string &shell = args->Value("--completion");
    if (shell != "bash" && shell != "zsh") {
      return Usage("--completion takes bash or zsh, got '" + DisplayText(shell) + "'");
    }
    std::cout << (shell == "bash" ? BashCompletion() : ZshCompletion());
    return kExitOk;
  }
  if (args->positional.empty()) {
    if (args->Has("--help")) {
      std::cout << GeneralUsage();
      return kExitOk;
    }
    return Usage("no command given");
  }
  const Command *command = FindCommand(args->positional[0]);
  if (command == nullptr) {
    return Usage("unknown command '" + DisplayText(args->positional[0]) + "'");
  }
  if (args->Has("--help")) {
    std::cout << CommandUsage(*command);
    return kExitOk;
  }
  std::unique_ptr<PreparedCommand> prepared;
  if (const auto problem = command->runner->prepare(*command, *args, &prepared)) {
    return Usage(*problem);
  }
  if (const VariableOptions *variable = prepared->Families().Get<VariableOptions>();
      variable != nullptr && !variable->guidChoice.empty()) {
    std::cerr << "smmvars: " << variable->guidChoice << "\n";
  }
  return Finish(prepared->Run());
}

} // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    // Nothing in the tool is meant to throw; should anything (memory running out, say), the
    // command fails with a message rather than an abort.
    return Finish(Fail(std::string("internal error: ") + e.what()));
  }
}
