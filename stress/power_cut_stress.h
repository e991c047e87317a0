// The power-cut stress of one write: the write run once to the end, recording the erase and
// program operations its flash part makes, then again from the same image with power cut at
// each of those operations in several tear shapes. Every result is booted as firmware boots
// it and judged: each variable must hold its old or its new value, no other variable may
// change (stress/variable_set.h), and the store must take the next write and keep it across
// a reboot. The report says, for every cut point, what the store showed, and whether the
// finished write fits without dropping variables.
//
// The write is the caller's (WriteRunner): the tool runs one of its own commands over a copy
// of the image. The cut points are spread over worker processes, one driver machine each, so
// that the write's own output and any fault in it stay inside its worker; a worker that dies
// has its cut point reported as a crash and the rest of its share goes to a new worker.
// A sweep can be split (a shard of every N-th cut point) and the shards' reports merged.
//
// Threading: RunStress forks; call it from a process that runs no other thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"
#include "host/flash_part.h"
#include "machine/image_store.h"
#include "stress/variable_set.h"

namespace stress {

// What one run of the write left.
struct WriteResult {
  int exitCode = 0;
  std::string status;                           // the write's own words for its result
  std::vector<UINT8> image;                     // the image bytes afterwards
  std::vector<FlashOperationRecord> operations; // its erase and program operations
};

// Runs the write once over `image`: to its end when cutAt is 0, else with power cut during
// its cutAt-th erase or program operation, torn by `tearSeed` (FlashPart::CutPowerAt).
using WriteRunner = std::function<WriteResult(const std::vector<UINT8> &image, std::uint64_t cutAt,
                                              std::uint64_t tearSeed)>;

struct StressOptions {
  std::vector<std::string> command; // the write, as the report names it
  ImageLayout layout;
  UINT32 storeConfig = 0; // StoreConfig bits of every boot
  unsigned tears = 4;     // tear shapes at each cut point
  unsigned jobs = 0;      // worker processes; 0: one per processor
  unsigned shard = 1;     // this sweep is shard `shard` of `shards` (1-based)
  unsigned shards = 1;
  // Variables the write names itself: their going is the write's, not a drop.
  std::vector<VariableKey> addressed;
  // Called as cut points are judged (done of total).
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// The tear seed of tear `tear` at cut point `operation`: tear 0 is the operation number (the
// seed a cut given without one uses), tear t the operation number plus t << 32.
std::uint64_t TearSeed(std::uint64_t operation, unsigned tear);

struct CutOutcome {
  std::uint64_t operation = 0; // 1-based, into StressReport::operations
  unsigned tear = 0;
  // "old", "new", "mixed" (each variable old or new), "lost", "no boot", "next write
  // refused", "crash" (the write or the check died).
  std::string outcome;
  std::string detail;
  bool Held() const { return outcome == "old" || outcome == "new" || outcome == "mixed"; }
};

struct StressReport {
  std::vector<std::string> command;
  ImageLayout layout;
  std::string imageDigest; // of the image swept, so that only shards of one sweep merge
  int exitCode = 0;        // of the finished write
  std::string status;
  std::vector<FlashOperationRecord> operations;
  std::vector<std::string> operationKinds;
  unsigned tears = 0;
  bool reclaims = false;            // the finished write erased an area
  std::vector<std::string> dropped; // variables the finished write left out (name-GUID)
  std::vector<unsigned> shards;     // the shards this report holds (1-based)
  unsigned shardCount = 1;
  std::vector<CutOutcome> cuts; // in (operation, tear) order
  double seconds = 0;           // wall time of the sweep
  unsigned workers = 0;

  std::size_t CutPoints() const { return operations.size() * tears; }
  bool Complete() const { return cuts.size() == CutPoints(); }
  bool AllHeld() const;
  bool Fits() const { return exitCode == 0 && dropped.empty(); }
};

// The sweep over `image`. None, with the reason in *error, when the image does not boot.
std::optional<StressReport> RunStress(const std::vector<UINT8> &image, const WriteRunner &write,
                                      const StressOptions &options, std::string *error);

// The report as a table of cut points and outcomes, and as JSON (one object).
std::string ReportText(const StressReport &report);
std::string ReportJson(const StressReport &report);
// A report ReportJson wrote. None, with the reason in *error, for anything else.
std::optional<StressReport> ParseReportJson(const std::string &text, std::string *error);
// The shards of one sweep joined. None, with the reason in *error, when they are not shards
// of one sweep (another image, write, layout, tear count or shard count) or a shard repeats.
std::optional<StressReport> MergeReports(const std::vector<StressReport> &reports,
                                         std::string *error);

// Every variable a boot over `image` lists, read through the SMI handler. None, with the
// status in *error, when the boot fails.
std::optional<VariableSet> ReadImageVariables(const std::vector<UINT8> &image,
                                              const ImageLayout &layout, UINT32 storeConfig,
                                              std::string *error);

} // namespace stress
