// The smi script: lines of text, each one request to the driver booted on a DriverMachine,
// each answered with one line of JSON. A line sends an SMI communication buffer (from memory
// outside SMRAM at a chosen alignment and CommBufferSize, or from inside SMRAM), calls the SMM
// variable protocol the driver published (SmmSetVariable, SmmGetVariable) or its runtime access
// override, signals ready-to-lock, changes the board item service or a register of the RTC
// CMOS, or asks for the flash part's totals. The answer is the buffer after the call, the
// status of the call (with the variable for smm-get), or {"error": ...} for a line that is not
// a request; a malformed line never reaches the driver, and the script goes on after it. The
// smmvars tool's smi command runs it over an image; any program that boots a machine can.
//
// Threads: a script calls into its machine for every line, so a script and its machine are used
// by one thread at a time (machine/driver_machine.h); scripts over different machines may run
// on different threads at once. A script keeps nothing but the machine it was made with, which
// must outlive it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "machine/driver_machine.h"

class SmiScript {
public:
  // The most bytes a buffer line may hand the handler (HEX and SIZE) or an smm-get may ask
  // for: the bytes are really there, so that the handler never reaches past what the script
  // allocated.
  static constexpr std::uint64_t kMaxBufferBytes = 0x1000000;
  // The longest line a request can take: a buffer line of that many bytes, two hex digits
  // each, with its OFFSET and SIZE. Run skips a longer line as it reads it, never keeping it
  // whole.
  static constexpr std::uint64_t kMaxLineBytes = 2 * kMaxBufferBytes + 64;

  explicit SmiScript(DriverMachine &machine) : machine_(machine) {}

  // The answer to one line (without its line end), without a newline. The words of a line
  // are separated by blanks (space, tab, vertical tab, form feed, carriage return):
  //   buffer HEX [OFFSET [SIZE]]     the bytes at OFFSET (0 to 7) past an 8-byte boundary,
  //                                  outside SMRAM, the handler told CommBufferSize SIZE
  //                                  (default: the bytes' count; past HEX the bytes are zero)
  //   smram-buffer HEX               the bytes inside SMRAM
  //   ready-to-lock                  the ready-to-lock event
  //   runtime-access-override 0|1    the driver's runtime access override table
  //   smm-set NAME GUID ATTRS HEX    SmmSetVariable
  //   smm-get NAME GUID SIZE         SmmGetVariable with room for SIZE bytes
  //   board-item ID HEX              item ID of the board item service, which is published
  //   board-service off              the board item service withdrawn
  //   cmos REGISTER VALUE            a register of the RTC CMOS
  //   flash-stats                    the flash part's totals so far
  std::string Answer(const std::string &line);

  // Answers every line read from the file descriptor `fd` until its end, each answer and a
  // newline written to `out` and flushed as soon as it is made, so that a program on the other
  // end of a pipe may wait for it. A carriage return before a line's end is dropped. A line
  // longer than kMaxLineBytes is answered with an error that gives its number and length.
  // Returns the number of lines read.
  std::uint64_t Run(int fd, std::ostream &out);

private:
  std::string Buffer(const std::vector<std::string> &words);
  std::string SmramBuffer(const std::vector<std::string> &words);
  std::string ReadyToLock();
  std::string RuntimeAccessOverride(const std::vector<std::string> &words);
  std::string SmmSet(const std::vector<std::string> &words);
  std::string SmmGet(const std::vector<std::string> &words);
  std::string BoardItem(const std::vector<std::string> &words);
  std::string BoardService(const std::vector<std::string> &words);
  std::string Cmos(const std::vector<std::string> &words);
  std::string FlashStats() const;
  const EFI_SMM_VARIABLE_PROTOCOL *VariableProtocol() const;

  DriverMachine &machine_;
};
