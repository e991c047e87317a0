// smmvars smi: the driver booted over an image, then a script of SMI communication buffers,
// SMM-side calls and board item service changes read from stdin, each answered with one JSON
// line on stdout.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/text.h"
#include "platform/runtime_access_override.h"
#include "platform/smm_ready_to_lock.h"
#include "platform/smm_variable.h"
#include "tools/cli.h"

namespace {

// The most bytes a buffer line may hand the handler (HEX and SIZE) or an smm-get may ask for:
// the bytes are really there, so that the handler never reaches past what the tool allocated.
constexpr std::uint64_t kMaxBufferBytes = 0x1000000;
// The longest line a request can take: a buffer line of that many bytes, two hex digits each,
// with its OFFSET and SIZE. A longer line is skipped as it is read, never kept whole.
constexpr std::uint64_t kMaxLineBytes = 2 * kMaxBufferBytes + 64;
// The most characters of a word that an error message quotes.
constexpr std::size_t kQuotedCharacters = 32;

// A word of the line for a message: its first characters, and how long it is when it is
// longer than that.
std::string Quoted(const std::string &word) {
  // Appended piece by piece: g++ 12 at -O3 sees a false overlap in `"'" + std::string`.
  std::string quoted = "'";
  if (word.size() <= kQuotedCharacters) {
    quoted += word;
    quoted += "'";
    return quoted;
  }
  quoted.append(word, 0, kQuotedCharacters);
  quoted += "...' (";
  quoted += std::to_string(word.size());
  quoted += " bytes)";
  return quoted;
}

// The lines of a file descriptor, read through a buffer of its own, each line bounded.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its end, in *line, and its length in bytes in *length; false at
  // the end of input. A line longer than `limit` bytes is read to its end but not kept: *line
  // is then empty and *tooLong set.
  bool Next(std::uint64_t limit, std::string *line, std::uint64_t *length, bool *tooLong) {
    line->clear();
    *length = 0;
    *tooLong = false;
    bool any = false;
    for (;;) {
      if (position_ == end_ && !Fill()) {
        return any;
      }
      any = true;
      const char *start = buffer_ + position_;
      const void *newline = std::memchr(start, '\n', end_ - position_);
      const std::size_t count =
          (newline != nullptr ? static_cast<const char *>(newline) : buffer_ + end_) - start;
      *length += count;
      if (!*tooLong && *length > limit) {
        *tooLong = true;
        std::string().swap(*line);
      }
      if (!*tooLong) {
        line->append(start, count);
      }
      position_ += count;
      if (newline != nullptr) {
        ++position_;
        return true;
      }
    }
  }

private:
  bool Fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      position_ = 0;
      end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
      return got > 0;
    }
  }

  int fd_;
  char buffer_[1 << 16];
  std::size_t position_ = 0;
  std::size_t end_ = 0;
};

std::string ErrorLine(const std::string &message) {
  return JsonText({{"error", message}});
}
std::string StatusLine(EFI_STATUS status) {
  return JsonText(StatusObject(status));
}
// {"buffer": HEX}: the communication buffer after the call.
std::string BufferLine(const UINT8 *bytes, std::size_t size) {
  return JsonText({{"buffer", HexJson(bytes, size)}});
}

std::optional<std::vector<UINT8>> HexBytes(const std::string &text) {
  const std::optional<std::string> bytes = ParseHex(text);
  if (!bytes) {
    return std::nullopt;
  }
  return std::vector<UINT8>(bytes->begin(), bytes->end());
}

// One script session: the booted machine and the handling of each line.
class SmiScript {
public:
  explicit SmiScript(DriverMachine &machine) : machine_(machine) {}

  // The answer to one line.
  std::string Answer(const std::string &line) {
    std::vector<std::string> words;
    const std::string_view blanks = " \t\v\f\r";
    for (std::size_t at = line.find_first_not_of(blanks); at != std::string::npos;) {
      const std::size_t end = line.find_first_of(blanks, at);
      words.emplace_back(line, at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? end : line.find_first_not_of(blanks, end);
    }
    if (words.empty()) {
      return ErrorLine("empty line");
    }
    const std::string &verb = words[0];
    if (verb == "buffer") {
      return Buffer(words);
    }
    if (verb == "smram-buffer") {
      return SmramBuffer(words);
    }
    if (verb == "ready-to-lock") {
      return words.size() == 1 ? ReadyToLock() : ErrorLine("ready-to-lock takes no argument");
    }
    if (verb == "runtime-access-override") {
      return RuntimeAccessOverride(words);
    }
    if (verb == "smm-set") {
      return SmmSet(words);
    }
    if (verb == "smm-get") {
      return SmmGet(words);
    }
    if (verb == "board-item") {
      return BoardItem(words);
    }
    if (verb == "board-service") {
      return BoardService(words);
    }
    if (verb == "cmos") {
      return Cmos(words);
    }
    if (verb == "flash-stats") {
      return words.size() == 1 ? FlashStats() : ErrorLine("flash-stats takes no argument");
    }
    return ErrorLine("unknown command " + Quoted(verb) +
                     ": buffer, smram-buffer, ready-to-lock, runtime-access-override, smm-set, "
                     "smm-get, board-item, board-service, cmos, flash-stats");
  }

private:
  // flash-stats: the flash part's totals of the session so far.
  std::string FlashStats() const {
    return JsonText({{"flash", FlashJson(machine_.Part().Counters())}});
  }

  // buffer HEX [OFFSET [SIZE]]: the bytes at a start address that is OFFSET modulo 8, outside
  // SMRAM, the handler called with CommBufferSize SIZE.
  std::string Buffer(const std::vector<std::string> &words) {
    if (words.size() < 2 || words.size() > 4) {
      return ErrorLine("buffer takes HEX [OFFSET [SIZE]]");
    }
    if (words[1].size() > 2 * kMaxBufferBytes) {
      return ErrorLine("buffer: HEX holds more than " + HexNumber(kMaxBufferBytes) + " bytes");
    }
    const auto bytes = HexBytes(words[1]);
    if (!bytes) {
      return ErrorLine("buffer: HEX must be hex digits, two per byte");
    }
    std::uint64_t offset = 0;
    if (words.size() > 2) {
      const auto n = ParseNumber(words[2]);
      if (!n || *n > 7) {
        return ErrorLine("buffer: OFFSET must be 0 to 7, got " + Quoted(words[2]));
      }
      offset = *n;
    }
    std::uint64_t size = bytes->size();
    if (words.size() > 3) {
      const auto n = ParseNumber(words[3]);
      if (!n || *n > kMaxBufferBytes) {
        return ErrorLine("buffer: SIZE must be a number up to " + HexNumber(kMaxBufferBytes) +
                         ", got " + Quoted(words[3]));
      }
      size = *n;
    }
    // The block holds every byte the handler may be told of (zero past HEX), starting at the
    // asked alignment.
    const std::size_t room = std::max<std::size_t>(bytes->size(), size);
    std::unique_ptr<UINT8[]> block(new UINT8[room + 16]());
    UINT8 *aligned = block.get() + (8 - reinterpret_cast<std::uintptr_t>(block.get()) % 8) % 8;
    UINT8 *start = aligned + offset;
    std::memcpy(start, bytes->data(), bytes->size());
    UINTN commSize = size;
    machine_.RaiseVariableSmi(start, &commSize);
    return BufferLine(start, bytes->size());
  }

  // smram-buffer HEX: the same bytes placed inside SMRAM.
  std::string SmramBuffer(const std::vector<std::string> &words) {
    if (words.size() != 2) {
      return ErrorLine("smram-buffer takes HEX");
    }
    const auto bytes = HexBytes(words[1]);
    if (!bytes) {
      return ErrorLine("smram-buffer: HEX must be hex digits, two per byte");
    }
    EFI_SMM_SYSTEM_TABLE2 *smst = machine_.Firmware().Smst();
    void *buffer = nullptr;
    if (EFI_ERROR(smst->SmmAllocatePool(EfiRuntimeServicesData,
                                        std::max<std::size_t>(bytes->size(), 1), &buffer))) {
      return ErrorLine("smram-buffer: no SMRAM left for the buffer");
    }
    auto *start = static_cast<UINT8 *>(buffer);
    std::memcpy(start, bytes->data(), bytes->size());
    UINTN commSize = bytes->size();
    machine_.RaiseVariableSmi(start, &commSize);
    const std::string answer = BufferLine(start, bytes->size());
    smst->SmmFreePool(buffer);
    return answer;
  }

  std::string ReadyToLock() {
    machine_.Firmware().InstallSmmProtocol(EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr);
    return StatusLine(EFI_SUCCESS);
  }

  std::string RuntimeAccessOverride(const std::vector<std::string> &words) {
    if (words.size() != 2 || (words[1] != "0" && words[1] != "1")) {
      return ErrorLine("runtime-access-override takes 0 or 1");
    }
    auto *table = static_cast<RUNTIME_ACCESS_OVERRIDE_TABLE *>(
        machine_.SmmConfigurationTable(RUNTIME_ACCESS_OVERRIDE_TABLE_GUID));
    if (table == nullptr) {
      return ErrorLine("runtime-access-override: the driver published no such table");
    }
    return StatusLine(table->SetRuntimeAccessOverride(words[1] == "1" ? 1 : 0));
  }

  const EFI_SMM_VARIABLE_PROTOCOL *VariableProtocol() const {
    return static_cast<const EFI_SMM_VARIABLE_PROTOCOL *>(
        machine_.Firmware().FindSmmProtocol(EFI_SMM_VARIABLE_PROTOCOL_GUID));
  }

  // NAME and GUID of an smm-set or smm-get line; an error text when either is malformed.
  static std::string NameAndGuid(const std::vector<std::string> &words, std::u16string *name,
                                 EFI_GUID *guid) {
    const auto name16 = Utf8ToUcs2(words[1]);
    if (!name16) {
      return words[0] + ": NAME must be UTF-8 text of characters up to U+FFFF";
    }
    const auto parsed = ParseGuid(words[2]);
    if (!parsed) {
      return words[0] + ": GUID must be in registry format, got " + Quoted(words[2]);
    }
    *name = *name16;
    *guid = *parsed;
    return "";
  }

  // smm-set NAME GUID ATTRS HEX
  std::string SmmSet(const std::vector<std::string> &words) {
    if (words.size() != 5) {
      return ErrorLine("smm-set takes NAME GUID ATTRS HEX");
    }
    std::u16string name;
    EFI_GUID guid{};
    if (const std::string error = NameAndGuid(words, &name, &guid); !error.empty()) {
      return ErrorLine(error);
    }
    const auto attributes = ParseAttributes(words[3]);
    if (!attributes) {
      return ErrorLine("smm-set: ATTRS must be a number or names such as NV,BS,RT, got " +
                       Quoted(words[3]));
    }
    const auto data = HexBytes(words[4]);
    if (!data) {
      return ErrorLine("smm-set: HEX must be hex digits, two per byte");
    }
    const EFI_SMM_VARIABLE_PROTOCOL *protocol = VariableProtocol();
    if (protocol == nullptr) {
      return ErrorLine("smm-set: the driver published no SMM variable protocol");
    }
    static const UINT8 kNoData = 0;
    return StatusLine(protocol->SmmSetVariable(name.c_str(), &guid, *attributes, data->size(),
                                               data->empty() ? &kNoData : data->data()));
  }

  // smm-get NAME GUID SIZE
  std::string SmmGet(const std::vector<std::string> &words) {
    if (words.size() != 4) {
      return ErrorLine("smm-get takes NAME GUID SIZE");
    }
    std::u16string name;
    EFI_GUID guid{};
    if (const std::string error = NameAndGuid(words, &name, &guid); !error.empty()) {
      return ErrorLine(error);
    }
    const auto room = ParseNumber(words[3]);
    if (!room || *room > kMaxBufferBytes) {
      return ErrorLine("smm-get: SIZE must be a number up to " + HexNumber(kMaxBufferBytes) +
                       ", got " + Quoted(words[3]));
    }
    const EFI_SMM_VARIABLE_PROTOCOL *protocol = VariableProtocol();
    if (protocol == nullptr) {
      return ErrorLine("smm-get: the driver published no SMM variable protocol");
    }
    std::vector<UINT8> data(*room);
    UINT32 attributes = 0;
    UINTN size = *room;
    const EFI_STATUS status = protocol->SmmGetVariable(name.c_str(), &guid, &attributes, &size,
                                                       data.empty() ? nullptr : data.data());
    Json answer = StatusObject(status);
    if (status == EFI_SUCCESS) {
      answer["attributes"] = attributes;
    }
    if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
      answer["size"] = size;
    }
    if (status == EFI_SUCCESS) {
      answer["data"] = HexJson(data.data(), std::min<std::size_t>(size, data.size()));
    }
    return JsonText(answer);
  }

  // board-item ID HEX: the board item service holds HEX as the value of item ID and is
  // published in the SMM configuration table (again, when it already is).
  std::string BoardItem(const std::vector<std::string> &words) {
    if (words.size() != 3) {
      return ErrorLine("board-item takes ID HEX");
    }
    const auto id = ParseNumber(words[1]);
    if (!id) {
      return ErrorLine("board-item: ID must be a number, got " + Quoted(words[1]));
    }
    const auto value = HexBytes(words[2]);
    if (!value) {
      return ErrorLine("board-item: HEX must be hex digits, two per byte");
    }
    machine_.Board().SetItem(*id, *value);
    return StatusLine(machine_.InstallBoardService());
  }

  // board-service off: the board withdraws its item service; its items are kept for a later
  // board-item.
  std::string BoardService(const std::vector<std::string> &words) {
    if (words.size() != 2 || words[1] != "off") {
      return ErrorLine("board-service takes off");
    }
    return StatusLine(machine_.RemoveBoardService());
  }

  // cmos REGISTER VALUE: a register of the emulated RTC CMOS, which the driver reads through
  // its index and data ports when a later request needs it.
  std::string Cmos(const std::vector<std::string> &words) {
    if (words.size() != 3) {
      return ErrorLine("cmos takes REGISTER VALUE");
    }
    const auto index = ParseNumber(words[1]);
    if (!index || *index >= RtcCmos::kRegisterCount) {
      return ErrorLine("cmos: REGISTER must be a number up to 0x7F, got " + Quoted(words[1]));
    }
    const auto value = ParseNumber(words[2]);
    if (!value || *value > 0xFF) {
      return ErrorLine("cmos: VALUE must be a number up to 0xFF, got " + Quoted(words[2]));
    }
    machine_.Ports().Cmos().SetRegister(static_cast<UINT8>(*index), static_cast<UINT8>(*value));
    return StatusLine(EFI_SUCCESS);
  }

  DriverMachine &machine_;
};

} // namespace

Status RunSmi(const Request &request) {
  // Every request's flash changes are kept: they reach the file as the flash takes them.
  OpenOptions options = CommandOpenOptions(request, OpenPurpose::Prepare);
  options.writes = FileWrites::InPlace;
  OpenedImage image;
  if (Status opened = OpenForCommand(request, options, &image); !opened.ok()) {
    return opened;
  }
  ImageSession &session = *image.session;
  const EFI_STATUS boot = session.Boot({request.config, true});
  std::cout << JsonText({{"boot", StatusText(boot)}}) << std::endl;
  if (!EFI_ERROR(boot)) {
    ReportRepair(image);
  }
  SmiScript script(session.Machine());
  LineReader input(STDIN_FILENO);
  std::string line;
  std::uint64_t length = 0;
  bool tooLong = false;
  for (std::uint64_t number = 1; input.Next(kMaxLineBytes, &line, &length, &tooLong); ++number) {
    if (tooLong) {
      std::cout << ErrorLine("line " + std::to_string(number) + " holds " + std::to_string(length) +
                             " bytes, more than the longest request (" +
                             std::to_string(kMaxLineBytes) + " bytes); it was not read")
                << std::endl;
      continue;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::cout << script.Answer(line) << std::endl;
  }
  const Status save = request.readOnly ? Status::Ok() : image.Save();
  if (session.Part().PowerCutReached()) {
    std::cerr << "smmvars: power lost during flash operation " << request.powerCutAfter
              << (request.readOnly
                      ? ""
                      : "; " + DisplayText(request.image) + " holds the flash contents at the cut")
              << "\n";
  }
  if (!save.ok()) {
    return save;
  }
  if (EFI_ERROR(boot)) {
    return Fail("smi: the driver did not start: " + StatusText(boot));
  }
  return Status::Ok();
}
