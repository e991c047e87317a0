// The manual page and the shell completions, written from the command table and the option
// entries that --help prints, so that every command and option appears in each exactly as the
// tool takes it.
#include <algorithm>
#include <set>
#include <sstream>

#include "tools/cli.h"

namespace {

// roff text: backslashes as \e, dashes as \-, and a line that would begin with a control
// character ('.' or ''') guarded by \&.
std::string Roff(const std::string &text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && (c == '.' || c == '\'')) {
      out += "\\&";
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// The lines of a text joined into one paragraph for roff, which fills them itself.
std::string Paragraph(const std::string &text) {
  std::string out = Roff(text);
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out + "\n";
}

// The first line of an option's entry without the option itself: what it is for.
std::string Summary(const OptionEntry &option) {
  std::string first = option.text.substr(0, option.text.find('\n'));
  const size_t gap = first.find("  ");
  first = gap == std::string::npos ? first : first.substr(gap);
  const size_t start = first.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : first.substr(start);
}

// The options a command takes, --help among them, in the order of the option entries.
std::vector<std::string> OptionsOf(const Command &command) {
  std::vector<std::string> options;
  for (const OptionEntry &option : OptionEntryList()) {
    if (option.name == "--help" || std::find(command.options.begin(), command.options.end(),
                                             option.name) != command.options.end()) {
      options.push_back(option.name);
    }
  }
  return options;
}

std::string Joined(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &word : words) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// Text inside a zsh completion spec: single quotes closed and reopened, and the characters
// _arguments and _describe treat as syntax escaped.
std::string ZshQuoted(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

std::string ManualPage(const std::string &version) {
  std::ostringstream out;
  out << ".TH SMMVARS 1 \"\" \"smmvars " << Roff(version) << "\" \"User Commands\"\n";
  out << ".SH NAME\nsmmvars \\- inspect and edit UEFI variable store images offline\n";
  out << ".SH SYNOPSIS\n.B smmvars\n.I command\nIMAGE [arguments] [options]\n.br\n"
         ".B smmvars\n\\-\\-help | \\-\\-version | \\-\\-man | \\-\\-completion=bash|zsh\n";
  out << ".SH DESCRIPTION\n" << Paragraph(UsageIntro());
  out << ".SH COMMANDS\n";
  for (const Command &command : Commands()) {
    out << ".TP\n.B " << Roff(command.name) << "\n"
        << Roff(command.synopsis) << "\n.br\n"
        << Paragraph(command.description);
    if (command.json != nullptr) {
      out << ".br\nWith \\-\\-json: " << Paragraph(command.json);
    }
  }
  out << ".SH OPTIONS\n";
  for (const OptionEntry &option : OptionEntryList()) {
    const std::string text = option.text;
    const size_t gap = text.find("  ");
    const std::string head = text.substr(0, std::min(gap, text.find('\n')));
    std::string rest = gap == std::string::npos ? std::string() : text.substr(gap);
    // Each continuation line of the entry loses the indentation that lines it up in --help.
    std::string body;
    std::istringstream lines(rest);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t start = line.find_first_not_of(' ');
      body += (start == std::string::npos ? std::string() : line.substr(start)) + "\n";
    }
    out << ".TP\n.B " << Roff(head) << "\n" << Paragraph(body);
  }
  out << ".SH NOTES\n" << Paragraph(UsageNotes());
  out << ".SH EXIT STATUS\n" << Paragraph(UsageExitStatus());
  out << ".SH SEE ALSO\nThe command reference, docs/smmvars.md, in the source tree.\n";
  return out.str();
}

std::string BashCompletion() {
  std::vector<std::string> names;
  for (const Command &command : Commands()) {
    names.emplace_back(command.name);
  }
  std::ostringstream out;
  out << "# bash completion for smmvars, written by smmvars --completion=bash.\n"
         "_smmvars() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W '"
      << Joined(names)
      << " --help --version --man --completion=bash --completion=zsh' -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  local options=\n"
         "  case ${COMP_WORDS[1]} in\n";
  for (const Command &command : Commands()) {
    out << "  " << command.name << ") options='" << Joined(OptionsOf(command)) << "' ;;\n";
  }
  out << "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _smmvars smmvars\n";
  return out.str();
}

std::string ZshCompletion() {
  std::ostringstream out;
  out << "#compdef smmvars\n"
         "# zsh completion for smmvars, written by smmvars --completion=zsh.\n"
         "_smmvars() {\n"
         "  local -a commands\n"
         "  commands=(\n";
  for (const Command &command : Commands()) {
    std::string description = command.description;
    description = description.substr(0, description.find('\n'));
    out << "    '" << ZshQuoted(command.name) << ":" << ZshQuoted(description) << "'\n";
  }
  out << "  )\n"
         "  if (( CURRENT == 2 )); then\n"
         "    _describe -t commands 'smmvars command' commands\n"
         "    return\n"
         "  fi\n"
         "  case $words[2] in\n";
  for (const Command &command : Commands()) {
    out << "  " << command.name << ")\n    _arguments";
    for (const std::string &name : OptionsOf(command)) {
      for (const OptionEntry &option : OptionEntryList()) {
        if (option.name == name) {
          out << " \\\n      '" << name << "[" << ZshQuoted(Summary(option)) << "]'";
        }
      }
    }
    out << " \\\n      '*:file:_files' ;;\n";
  }
  out << "  esac\n"
         "}\n"
         "_smmvars \"$@\"\n";
  return out.str();
}
