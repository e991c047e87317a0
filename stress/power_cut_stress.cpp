/*
 * RunStress boots the image before and after the uncut write to learn both sets of variables,
 * lists the (operation, tear) cut points of its shard and deals them to forked workers. In a
 * worker, Judge reruns the write with power cut, boots what is left, compares its variables and
 * makes a probe write. Results come back as text lines over pipes, and the poll loop gathers them
 * by cut index, so their order in the report does not depend on which worker finishes first.
 * ReportText and ReportJson print a report; ParseReportJson and MergeReports bring shards' reports
 * back together.
 */
#include "stress/power_cut_stress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "format/status_text.h"
#include "host/text.h"
#include "osview/os_view.h"
#include "stress/cut_points.h"

namespace stress {

namespace {

// The variable the next-write check writes, under a vendor GUID of the stress's own.
constexpr EFI_GUID kProbeVendor = {
    0x5d1e7a0b, 0x3c2f, 0x4e8a, {0x9b, 0x61, 0x0f, 0x4c, 0x27, 0xd3, 0x85, 0xa9}};
constexpr char16_t kProbeName[] = u"PowerCutStressProbe";
constexpr char kProbeData[] = "written after the cut";
constexpr UINT32 kProbeAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Gives the status by name where EfiStatusText knows it, else as 16 hex digits, so an unknown code
// still shows in the report.
std::string Status(EFI_STATUS status) {
  if (const CHAR8 *text = EfiStatusText(status)) {
    return text;
  }
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%016llX", static_cast<unsigned long long>(status));
  return buffer;
}

std::string KeyText(const VariableKey &key) {
  return Ucs2ToUtf8(key.name) + "-" + GuidToString(GuidOf(key));
}

// Reads the variables through OsView into a set keyed by name and GUID, so two snapshots compare
// equal whatever order the store lists them in. The session must have booted first.
VariableSet Snapshot(ImageSession &session) {
  VariableSet set;
  OsView view(session);
  for (const OsVariable &v : view.Snapshot()) {
    set[KeyOf(v.id.name, v.id.guid)] = {v.attributes, std::string(v.data.begin(), v.data.end())};
  }
  return set;
}

// A text on one line: tabs and line ends become spaces.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
  return text;
}

// ---- One cut point ------------------------------------------------------------------------

struct Sides {
  // What a boot shows of the image before the write, and of the image the uncut write left.
  VariableSet before;
  VariableSet after;
};

// Judges one cut point on a fresh session: boot, compare with both sides, then the probe write and
// a second boot. It returns at the first failure, so the outcome names the earliest thing that
// went wrong.
CutOutcome Judge(const std::vector<UINT8> &image, const WriteRunner &write,
                 const StressOptions &options, const Sides &sides, std::uint64_t operation,
                 unsigned tear) {
  CutOutcome outcome{operation, tear, "", ""};
  const WriteResult cut = write(image, operation, TearSeed(operation, tear));
  auto session = ImageSession::FromBytes(cut.image, options.layout);
  EFI_STATUS status = session->Boot({options.storeConfig, true});
  if (EFI_ERROR(status)) {
    outcome.outcome = "no boot";
    outcome.detail = "the boot after the cut: " + Status(status);
    return outcome;
  }
  const VariableSet got = Snapshot(*session);
  const CutJudgement judgement = JudgeCut(sides.before, sides.after, got);
  // Held() and Count() compare this text with "old", "new" and "mixed", so the names VerdictName
  // gives must stay in step with them.
  outcome.outcome = VerdictName(judgement.verdict);
  // A lost variable ends the check here; the other verdicts go on to the probe write, which can
  // still turn them into "next write refused".
  if (judgement.verdict == CutVerdict::Lost) {
    outcome.detail = KeyText(judgement.variable) + ": " + judgement.what;
    return outcome;
  }
  // The size leaves out the terminating zero: 21 bytes are written, the same 21 that the
  // std::string built from kProbeData holds in `expected`.
  status = session->SetVariable(kProbeName, &kProbeVendor, kProbeAttributes, sizeof kProbeData - 1,
                                kProbeData);
  // The expected set is what the boot after the cut showed plus the probe, so a probe write that
  // changes or drops another variable fails too.
  VariableSet expected = got;
  expected[KeyOf(kProbeName, kProbeVendor)] = {kProbeAttributes, kProbeData};
  std::string refusal;
  if (EFI_ERROR(status)) {
    refusal = "SetVariable: " + Status(status);
  } else if (Snapshot(*session) != expected) {
    // The next condition reboots the session, so this comparison has to come before it: it sees
    // the store as the write left it, the last one sees what survived the reboot.
    refusal = "the store does not read back as written";
  } else if (EFI_ERROR(status = session->Boot({options.storeConfig, true}))) {
    refusal = "the reboot after it: " + Status(status);
  } else if (Snapshot(*session) != expected) {
    refusal = "the reboot after it shows other variables";
  }
  if (!refusal.empty()) {
    outcome.outcome = "next write refused";
    outcome.detail = refusal;
  }
  return outcome;
}

// ---- Worker processes ---------------------------------------------------------------------

struct Worker {
  // -1 marks a worker that could not be started; the callers of Spawn test it.
  pid_t pid = -1;
  // The read end of the worker's pipe, owned by the parent. It goes back to -1 once the worker has
  // ended, which is how the poll loop knows what to remove.
  int fd = -1;
  std::vector<std::size_t> share; // indices into the cut list, not yet reported
  std::string pending;            // a line read in part
};

// Forks a worker that judges `share` in order, each result a line "INDEX\tOUTCOME\tDETAIL"
// on its pipe. Its standard output and error go nowhere: the write's own messages are not
// the report's.
Worker Spawn(std::vector<std::size_t> share,
             const std::vector<std::pair<std::uint64_t, unsigned>> &cuts,
             const std::vector<UINT8> &image, const WriteRunner &write,
             const StressOptions &options, const Sides &sides) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {};
  }
  // Empties the output buffers before the fork, or the child would hold its own copy of text the
  // parent has yet to print and could print it again.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    for (const std::size_t i : share) {
      const CutOutcome o = Judge(image, write, options, sides, cuts[i].first, cuts[i].second);
      // OneLine matters here: a tab inside an outcome or detail would be read as a field
      // separator, and a line end would split the result in two.
      const std::string line =
          std::to_string(i) + "\t" + OneLine(o.outcome) + "\t" + OneLine(o.detail) + "\n";
      // A pipe may take just part of the line, so the loop goes on from the first byte not yet
      // written.
      for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fds[1], line.data() + done, line.size() - done);
        if (n <= 0) {
          // The parent sees this as a worker that ended with cut points unreported and records a
          // crash with exit status 3 at the first of them.
          _exit(3);
        }
        done += static_cast<std::size_t>(n);
      }
    }
    // _exit leaves out the exit handlers, static destructors and buffer flushes inherited from the
    // parent, which are the parent's to run.
    _exit(0);
  }
  // With the parent's copy of the write end closed, the pipe reaches end of file when the worker
  // ends, which is what tells RunStress that it is done. Workers forked later do not inherit this
  // end either.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {};
  }
  return {pid, fds[0], std::move(share), ""};
}

// Runs `fn` with the process's standard output and error sent nowhere.
template <class F>
auto Silenced(F fn) {
  // Text buffered before the call has to go out now, while descriptors 1 and 2 still lead to the
  // real output.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  auto result = fn();
  // Flushes what `fn` left in the buffers while output still goes to /dev/null; after the restore
  // below it would appear in the caller's output.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (savedOut >= 0) {
    dup2(savedOut, 1);
    close(savedOut);
  }
  if (savedErr >= 0) {
    dup2(savedErr, 2);
    close(savedErr);
  }
  return result;
}

std::string Digest(const std::vector<UINT8> &bytes) {
  // FNV-1a, 64 bits: tells two images apart for the merge, no more.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Each byte is mixed in before the multiplication, so the order of bytes counts. An empty image
  // gives the starting value, "cbf29ce484222325".
  for (const UINT8 b : bytes) {
    h = (h ^ b) * 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

} // namespace

// Puts the tear in the upper 32 bits, so seeds of different cut points differ while the operation
// number stays below 2^32. Operation 5 with tear 2 gives 0x200000005, or 8589934597.
std::uint64_t TearSeed(std::uint64_t operation, unsigned tear) {
  return operation | (std::uint64_t{tear} << 32);
}

// True for a report without cuts as well, so it says nothing about coverage; Complete() tells
// whether the whole sweep is in.
bool StressReport::AllHeld() const {
  return std::all_of(cuts.begin(), cuts.end(), [](const CutOutcome &c) { return c.Held(); });
}

// Boots a session of its own over the image bytes. *error is written on failure and left alone
// otherwise.
std::optional<VariableSet> ReadImageVariables(const std::vector<UINT8> &image,
                                              const ImageLayout &layout, UINT32 storeConfig,
                                              std::string *error) {
  auto session = ImageSession::FromBytes(image, layout);
  const EFI_STATUS status = session->Boot({storeConfig, true});
  if (EFI_ERROR(status)) {
    *error = "the image does not boot: " + Status(status);
    return std::nullopt;
  }
  return Snapshot(*session);
}

std::optional<StressReport> RunStress(const std::vector<UINT8> &image, const WriteRunner &write,
                                      const StressOptions &options, std::string *error) {
  const auto start = std::chrono::steady_clock::now();
  Sides sides;
  const auto before = ReadImageVariables(image, options.layout, options.storeConfig, error);
  if (!before) {
    return std::nullopt;
  }
  sides.before = *before;
  // This run supplies both the "after" side and the list of operations to cut. It takes place in
  // this process, hence Silenced. A write that returns a failing exit code is still swept, and the
  // code goes into the report.
  const WriteResult finished = Silenced([&] { return write(image, 0, 0); });
  std::string afterError;
  const auto after =
      ReadImageVariables(finished.image, options.layout, options.storeConfig, &afterError);
  if (!after) {
    *error = "after the write, uncut: " + afterError;
    return std::nullopt;
  }
  sides.after = *after;

  StressReport report;
  report.command = options.command;
  report.layout = options.layout;
  report.imageDigest = Digest(image);
  report.exitCode = finished.exitCode;
  report.status = finished.status;
  report.operations = finished.operations;
  for (const FlashOperationRecord &op : report.operations) {
    report.operationKinds.push_back(OperationKind(op, options.layout.AreaSize));
    // One erase among the operations is enough to call the write a reclaim.
    report.reclaims = report.reclaims || op.Erase;
  }
  report.tears = options.tears;
  report.shards = {options.shard};
  report.shardCount = options.shards;
  const std::set<VariableKey> addressed(options.addressed.begin(), options.addressed.end());
  for (const auto &[key, value] : sides.before) {
    // A variable counts as dropped when it is non-volatile, was there before, is gone after the
    // finished write and is not one the write names. Volatile variables are left out because they
    // are not meant to outlast a reset.
    if ((value.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && !sides.after.count(key) &&
        !addressed.count(key)) {
      report.dropped.push_back(KeyText(key));
    }
  }

  // The cut points of this shard: every shards-th of the (operation, tear) list.
  std::vector<std::pair<std::uint64_t, unsigned>> cuts;
  // Operations count from 1 because a cutAt of 0 means an uncut run to the WriteRunner.
  for (std::uint64_t k = 1; k <= report.operations.size(); ++k) {
    for (unsigned t = 0; t < options.tears; ++t) {
      cuts.emplace_back(k, t);
    }
  }
  std::vector<std::size_t> mine;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    // Shards are 1-based and indices 0-based. With 4 tears and 3 shards, shard 2 takes indices 1,
    // 4, 7 and so on: operation 1 tear 1, operation 2 tear 0, operation 2 tear 3.
    if (i % options.shards == options.shard - 1) {
      mine.push_back(i);
    }
  }
  // hardware_concurrency may return 0 when the count is unknown, so at least one worker is asked
  // for.
  unsigned jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  // No more workers than cut points, so that none starts with an empty share. The inner max keeps
  // jobs at 1 for an empty shard, where the loop below starts no worker.
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(mine.size(), 1)));
  report.workers = mine.empty() ? 0 : jobs;

  // Keyed by index into `cuts`, which runs by operation and then tear; walking the map at the end
  // gives the order ReportText relies on.
  std::map<std::size_t, CutOutcome> results;
  std::vector<Worker> workers;
  for (unsigned w = 0; w < jobs && !mine.empty(); ++w) {
    std::vector<std::size_t> share;
    // Deals the points out in turn: with 5 points and 2 jobs, the first worker gets positions 0, 2
    // and 4, the second 1 and 3.
    for (std::size_t j = w; j < mine.size(); j += jobs) {
      share.push_back(mine[j]);
    }
    Worker worker = Spawn(std::move(share), cuts, image, write, options, sides);
    if (worker.pid < 0) {
      *error = std::string("cannot start a worker process: ") + std::strerror(errno);
      return std::nullopt;
    }
    workers.push_back(std::move(worker));
  }
  // Takes both reported results and crashes, so the progress count reaches its total even when
  // workers die.
  auto record = [&](std::size_t index, std::string outcome, std::string detail) {
    results[index] = {cuts[index].first, cuts[index].second, std::move(outcome), std::move(detail)};
    if (options.progress) {
      options.progress(results.size(), mine.size());
    }
  };
  while (!workers.empty()) {
    std::vector<pollfd> polls;
    // Rebuilt on each round, so that polls[p] belongs to workers[p]. Workers are therefore not
    // removed until the inner loop is over.
    for (const Worker &w : workers) {
      polls.push_back({w.fd, POLLIN, 0});
    }
    if (poll(polls.data(), polls.size(), -1) < 0) {
      // A signal that interrupts the wait is no error; the round starts again.
      if (errno == EINTR) {
        continue;
      }
      *error = std::string("poll: ") + std::strerror(errno);
      return std::nullopt;
    }
    for (std::size_t p = 0; p < polls.size(); ++p) {
      // poll also reports a hang-up, though just POLLIN is asked for, so the end of a worker
      // passes this test and shows up as a read of 0 bytes.
      if (polls[p].revents == 0) {
        continue;
      }
      Worker &w = workers[p];
      char buffer[4096];
      const ssize_t n = read(w.fd, buffer, sizeof buffer);
      if (n > 0) {
        // A read can end in the middle of a line or hold several; whole lines are taken off the
        // front and the rest waits for the next read.
        w.pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = w.pending.find('\n')) != std::string::npos) {
          const std::string line = w.pending.substr(0, end);
          w.pending.erase(0, end + 1);
          // For "12\told\t" the tabs are at 2 and 6, giving index 12, outcome "old" (3 characters
          // from position 3) and an empty detail.
          const std::size_t tab1 = line.find('\t');
          const std::size_t tab2 = line.find('\t', tab1 + 1);
          const std::size_t index = std::stoull(line.substr(0, tab1));
          record(index, line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1));
          // Takes the reported point off the share. Workers go through their share in order, so
          // its front is then the point being judged.
          w.share.erase(std::remove(w.share.begin(), w.share.end(), index), w.share.end());
        }
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // The worker is done, or died: a death falls on the first cut point it did not report.
      close(w.fd);
      int wstatus = 0;
      // Collects the exit status for the crash text and keeps the ended child from staying behind
      // as a zombie.
      waitpid(w.pid, &wstatus, 0);
      w.fd = -1;
      // An empty share means the worker reported everything and ended normally, so nothing is
      // recorded.
      if (!w.share.empty()) {
        const std::size_t dead = w.share.front();
        std::string how = WIFSIGNALED(wstatus)
                              ? "signal " + std::to_string(WTERMSIG(wstatus))
                              : "exit status " + std::to_string(WEXITSTATUS(wstatus));
        record(dead, "crash", "the worker died (" + how + ") at this cut point");
        // The crashing point must leave the share before the respawn, or the new worker would run
        // into it again and the sweep might not end.
        w.share.erase(w.share.begin());
        if (!w.share.empty()) {
          Worker next = Spawn(std::move(w.share), cuts, image, write, options, sides);
          if (next.pid < 0) {
            *error = std::string("cannot start a worker process: ") + std::strerror(errno);
            return std::nullopt;
          }
          // Replaces the whole entry, which also discards any half-read line of the dead worker.
          // The new pipe is polled from the next round on.
          w = std::move(next);
          continue;
        }
      }
    }
    workers.erase(
        std::remove_if(workers.begin(), workers.end(), [](const Worker &w) { return w.fd < 0; }),
        workers.end());
  }
  for (auto &[index, outcome] : results) {
    report.cuts.push_back(std::move(outcome));
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

// ---- Reports ------------------------------------------------------------------------------

namespace {

std::string Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// The words of a command line, each long one (a --data of many bytes) cut short.
std::string Joined(const std::vector<std::string> &words) {
  constexpr std::size_t kShown = 40;
  std::string text;
  for (const std::string &w : words) {
    text += text.empty() ? "" : " ";
    // Words of up to 56 characters show whole; one of 57 shows its first 40 followed by "...(57
    // characters)".
    text += w.size() <= kShown + 16
                ? w
                : w.substr(0, kShown) + "...(" + std::to_string(w.size()) + " characters)";
  }
  return text;
}

std::string LayoutText(const ImageLayout &layout) {
  return layout.Backup ? "two areas of " + Hex(layout.AreaSize) + " bytes"
                       : "one area of " + Hex(layout.AreaSize) + " bytes";
}

// Shards 1 and 3 of 4 read "1,3/4".
std::string ShardsText(const StressReport &r) {
  std::string text;
  for (const unsigned s : r.shards) {
    text += (text.empty() ? "" : ",") + std::to_string(s);
  }
  return text + "/" + std::to_string(r.shardCount);
}

struct Tally {
  // `fresh` counts the outcome "new", which is a C++ keyword. Whatever is not "old", "new" or
  // "mixed" counts as failed, so the four add up to the number of cuts.
  std::size_t old = 0, fresh = 0, mixed = 0, failed = 0;
};

Tally Count(const StressReport &r) {
  Tally t;
  for (const CutOutcome &c : r.cuts) {
    (c.outcome == "old"     ? t.old
     : c.outcome == "new"   ? t.fresh
     : c.outcome == "mixed" ? t.mixed
                            : t.failed) += 1;
  }
  return t;
}

} // namespace

// Lays the report out as the write's summary, a table with one row per operation, the tally, and
// then the failures with their details.
std::string ReportText(const StressReport &r) {
  std::ostringstream out;
  out << "write: " << Joined(r.command) << "\n";
  out << "store: " << LayoutText(r.layout) << "\n";
  out << "finished write: " << (r.status.empty() ? "exit " + std::to_string(r.exitCode) : r.status)
      << ", " << r.operations.size() << " flash operations"
      << (r.reclaims ? ", reclaims (erases an area)" : ", no reclaim") << "\n";
  out << "fits without dropping variables: ";
  if (r.exitCode != 0) {
    out << "no: the write fails uncut (exit " << r.exitCode << ")\n";
  } else if (r.dropped.empty()) {
    out << "yes\n";
  } else {
    out << "no: it drops " << r.dropped.size() << ":";
    for (const std::string &d : r.dropped) {
      out << " " << d;
    }
    out << "\n";
  }
  out << "cut points: " << r.operations.size() << " operations x " << r.tears << " tears";
  if (r.shardCount > 1) {
    out << ", shard " << ShardsText(r) << " (" << r.cuts.size() << " of " << r.CutPoints() << ")";
  }
  out << "\n\n";
  out << "   op  kind               offset      length  outcome by tear\n";
  // Moves through r.cuts once, across all operations, which works because the cuts are in
  // (operation, tear) order. A cut out of order would stop it and leave the later ones out of the
  // table.
  std::size_t c = 0;
  for (std::size_t k = 0; k < r.operations.size(); ++k) {
    std::string outcomes;
    for (; c < r.cuts.size() && r.cuts[c].operation == k + 1; ++c) {
      // Appended piece by piece: one concatenated temporary trips GCC 12's -Wrestrict at -O3.
      if (!outcomes.empty()) {
        outcomes += ' ';
      }
      outcomes += std::to_string(r.cuts[c].tear);
      outcomes += ':';
      outcomes += r.cuts[c].Held() ? r.cuts[c].outcome : "FAILED(" + r.cuts[c].outcome + ")";
    }
    if (outcomes.empty()) {
      continue; // another shard's
    }
    const FlashOperationRecord &op = r.operations[k];
    char line[128];
    std::snprintf(line, sizeof line, "%5zu  %-17s  %-10s  %6llu  ", k + 1,
                  r.operationKinds[k].c_str(), Hex(op.Offset).c_str(),
                  static_cast<unsigned long long>(op.Length));
    out << line << outcomes << "\n";
  }
  const Tally t = Count(r);
  out << "\nheld " << t.old + t.fresh + t.mixed << " of " << r.cuts.size() << " (old " << t.old
      << ", new " << t.fresh << ", mixed " << t.mixed << "); failed " << t.failed << "\n";
  for (const CutOutcome &cut : r.cuts) {
    // Failures are listed with their seed, the value the write was given, so that the same cut can
    // be made again.
    if (!cut.Held()) {
      out << "  operation " << cut.operation << " tear " << cut.tear << " (seed "
          << TearSeed(cut.operation, cut.tear) << "): " << cut.outcome
          << (cut.detail.empty() ? "" : ": " + cut.detail) << "\n";
    }
  }
  if (!r.Complete()) {
    out << "incomplete: " << r.cuts.size() << " of " << r.CutPoints()
        << " cut points; merge the other shards' reports (--merge)\n";
  }
  if (r.workers != 0) {
    char took[96];
    std::snprintf(took, sizeof took, "took %.2f s on %u worker processes\n", r.seconds, r.workers);
    out << took;
  }
  return out.str();
}

// "fits", "summary", "tear_seed" and "held" are derived values for readers of the JSON;
// ParseReportJson does not read them, since the report works them out again.
std::string ReportJson(const StressReport &r) {
  nlohmann::ordered_json j;
  j["command"] = r.command;
  j["layout"] = {{"area_size", r.layout.AreaSize}, {"backup", r.layout.Backup}};
  j["image_digest"] = r.imageDigest;
  j["exit_code"] = r.exitCode;
  j["status"] = r.status;
  j["reclaims"] = r.reclaims;
  j["fits"] = r.Fits();
  j["dropped"] = r.dropped;
  j["tears"] = r.tears;
  j["shards"] = r.shards;
  j["shard_count"] = r.shardCount;
  nlohmann::ordered_json ops = nlohmann::ordered_json::array();
  for (std::size_t k = 0; k < r.operations.size(); ++k) {
    const FlashOperationRecord &op = r.operations[k];
    ops.push_back({{"operation", k + 1},
                   {"kind", r.operationKinds[k]},
                   {"erase", op.Erase},
                   {"offset", op.Offset},
                   {"length", op.Length}});
  }
  j["operations"] = ops;
  nlohmann::ordered_json cuts = nlohmann::ordered_json::array();
  for (const CutOutcome &c : r.cuts) {
    cuts.push_back({{"operation", c.operation},
                    {"tear", c.tear},
                    {"tear_seed", TearSeed(c.operation, c.tear)},
                    {"outcome", c.outcome},
                    {"held", c.Held()},
                    {"detail", c.detail}});
  }
  j["cuts"] = cuts;
  const Tally t = Count(r);
  j["summary"] = {{"cut_points", r.CutPoints()},
                  {"tried", r.cuts.size()},
                  {"held", t.old + t.fresh + t.mixed},
                  {"old", t.old},
                  {"new", t.fresh},
                  {"mixed", t.mixed},
                  {"failed", t.failed},
                  {"complete", r.Complete()}};
  j["seconds"] = r.seconds;
  j["workers"] = r.workers;
  // Writes one line without indentation. Bytes that are not valid UTF-8, which a command word or
  // status may hold, are replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<StressReport> ParseReportJson(const std::string &text, std::string *error) {
  // With exceptions off, bad syntax gives a discarded value, tested next. Missing keys and wrong
  // types throw later, from at() and get(), and end in the catch below.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "not a JSON object";
    return std::nullopt;
  }
  try {
    StressReport r;
    r.command = j.at("command").get<std::vector<std::string>>();
    r.layout.AreaSize = j.at("layout").at("area_size").get<UINT64>();
    r.layout.Backup = j.at("layout").at("backup").get<bool>();
    r.imageDigest = j.at("image_digest").get<std::string>();
    r.exitCode = j.at("exit_code").get<int>();
    r.status = j.at("status").get<std::string>();
    r.reclaims = j.at("reclaims").get<bool>();
    r.dropped = j.at("dropped").get<std::vector<std::string>>();
    r.tears = j.at("tears").get<unsigned>();
    r.shards = j.at("shards").get<std::vector<unsigned>>();
    r.shardCount = j.at("shard_count").get<unsigned>();
    for (const auto &op : j.at("operations")) {
      // The JSON does not carry the record's fourth member, so it is set to false here.
      r.operations.push_back({op.at("erase").get<bool>(), op.at("offset").get<UINT64>(),
                              op.at("length").get<UINT64>(), false});
      r.operationKinds.push_back(op.at("kind").get<std::string>());
    }
    for (const auto &c : j.at("cuts")) {
      CutOutcome cut{c.at("operation").get<std::uint64_t>(), c.at("tear").get<unsigned>(),
                     c.at("outcome").get<std::string>(), c.at("detail").get<std::string>()};
      // Operations run from 1 to the operation count and tears from 0 to tears - 1. A cut with
      // operation 0 would match no row and hold up ReportText's walk through the cuts.
      if (cut.operation == 0 || cut.operation > r.operations.size() || cut.tear >= r.tears) {
        *error = "a cut point outside the sweep";
        return std::nullopt;
      }
      r.cuts.push_back(std::move(cut));
    }
    r.seconds = j.at("seconds").get<double>();
    r.workers = j.at("workers").get<unsigned>();
    if (r.shardCount == 0 || r.tears == 0) {
      *error = "no shards or no tears";
      return std::nullopt;
    }
    return r;
  } catch (const nlohmann::json::exception &e) {
    *error = std::string("not a stress report: ") + e.what();
    return std::nullopt;
  }
}

std::optional<StressReport> MergeReports(const std::vector<StressReport> &reports,
                                         std::string *error) {
  if (reports.empty()) {
    *error = "no reports to merge";
    return std::nullopt;
  }
  // The fields that describe the write come from the first report; what differs between shards is
  // cleared and gathered again below.
  StressReport merged = reports.front();
  merged.cuts.clear();
  merged.shards.clear();
  merged.seconds = 0;
  merged.workers = 0;
  std::map<std::pair<std::uint64_t, unsigned>, CutOutcome> cuts;
  for (const StressReport &r : reports) {
    const StressReport &f = reports.front();
    // All of these must agree with the first report. Operations are compared by number, not one by
    // one.
    if (r.command != f.command || r.imageDigest != f.imageDigest ||
        r.layout.AreaSize != f.layout.AreaSize || r.layout.Backup != f.layout.Backup ||
        r.tears != f.tears || r.shardCount != f.shardCount ||
        r.operations.size() != f.operations.size()) {
      *error = "the reports are not shards of one sweep (another image, write, layout, tear "
               "count or shard count)";
      return std::nullopt;
    }
    // A report may already be a merged one with several shards, so each of its shards is checked.
    // A missing shard is no error: the merge succeeds and Complete() stays false.
    for (const unsigned s : r.shards) {
      if (std::find(merged.shards.begin(), merged.shards.end(), s) != merged.shards.end()) {
        *error = "shard " + std::to_string(s) + " is given twice";
        return std::nullopt;
      }
      merged.shards.push_back(s);
    }
    for (const CutOutcome &c : r.cuts) {
      // The map's key sorts by operation and then tear, which puts the interleaved cuts of the
      // shards back in report order.
      cuts[{c.operation, c.tear}] = c;
    }
    // Times add up, while workers takes the largest count: shards of 60 s and 40 s with 8 workers
    // each give 100 s and 8 workers.
    merged.seconds += r.seconds;
    merged.workers = std::max(merged.workers, r.workers);
  }
  std::sort(merged.shards.begin(), merged.shards.end());
  for (auto &[key, cut] : cuts) {
    merged.cuts.push_back(std::move(cut));
  }
  return merged;
}

} // namespace stress
