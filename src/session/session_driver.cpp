// The receive and send drivers. Rules this file keeps:
// - the exchange file is re-created empty before any transfer starts, so a
//   run stopped halfway leaves only the lines written so far;
// - host paths are used and reported exactly as written (Linux file names
//   are case-sensitive); only the status window shows another form;
// - a protocol failure never changes the exit status; when receiving, a
//   failing exchange file does, and stops the session at once; when sending,
//   exchange-file errors are ignored and the transfer still runs;
// - a result line is written as soon as it is known: after each file sent,
//   and for a batch receive as soon as the next offer shows the file before
//   it complete, so that a session killed by force keeps what it did.
#include "session/session_driver.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/text.h"

namespace vn {
namespace {

constexpr int kReceiveFrame = 1;
constexpr int kSendFrame = 2;

bool IsSingleFileLetter(char letter) { return letter == 'X' || letter == '1' || letter == 'Q'; }

// A NUL byte would cut the path at the operating system's interface, which
// then names another file than the one the host listed.
bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The result lines of a batch receive: one per stored path, in the order the
// files came; a later file stored under the same path replaced the earlier
// one, so only its line stays.
std::vector<std::string> ResultLines(const ReceivedList& list) {
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < list.size(); ++i) last[list[i].path] = i;
  std::vector<std::string> lines;
  for (size_t i = 0; i < list.size(); ++i) {
    if (last[list[i].path] == i) lines.push_back(ResultLine(list[i].path, list[i].size));
  }
  return lines;
}

// Keeps the exchange file up to date with the files received so far, so
// that a session stopped by force (a host's SIGKILL) still leaves the
// results of every file that arrived whole.
class ReceivedLines {
 public:
  explicit ReceivedLines(ExchangeWriter& out) : out_(out) {}

  // Appends the lines not yet written; when one already written has
  // changed or gone, writes the file anew. After a failure nothing more is
  // written and the same error comes back.
  int Sync(const std::vector<std::string>& lines) {
    if (error_ != 0) return error_;
    const bool extends = lines.size() >= written_.size() &&
                         std::equal(written_.begin(), written_.end(), lines.begin());
    if (!extends) {
      written_.clear();
      if ((error_ = out_.Create()) != 0) return error_;
    }
    for (size_t i = written_.size(); i < lines.size(); ++i) {
      if ((error_ = out_.WriteLine(lines[i])) != 0) return error_;
      written_.push_back(lines[i]);
    }
    return 0;
  }

 private:
  ExchangeWriter& out_;
  std::vector<std::string> written_;
  int error_ = 0;
};

void ShowNoTransfer(SessionConsole& console, char letter) {
  if (letter == kNoLetter) {
    console.ShowError("No protocol given, nothing transferred");
  } else {
    console.ShowError("Unknown protocol, nothing transferred", std::string_view(&letter, 1));
  }
}

int RunReceive(const SessionParams& params, SessionContext& c) {
  c.console.DrawStatusFrame(kReceiveFrame);
  ExchangeWriter out(c.files, c.exchangePath);
  if (int error = out.Create()) return error;

  // Each offer finds the files before it complete: their lines go out then.
  ReceivedLines lines(out);
  struct OfferHook {
    SessionAdmission* admission;
    ~OfferHook() {
      if (admission) admission->SetBeforeOffer({});
    }
  } hook{c.admission};
  if (c.admission) c.admission->SetBeforeOffer([&] { lines.Sync(ResultLines(c.received)); });

  bool xyOutcome = true;
  c.stopwatch.StopwatchStart();

  char letter = params.ProtocolLetter == 'Y' ? 'B' : params.ProtocolLetter;
  const std::string target = params.receiveTarget.value_or("");
  if (!IsTransferLetter(params.ProtocolLetter)) {
    ShowNoTransfer(c.console, params.ProtocolLetter);
  } else if (!params.receiveTarget || HoldsNul(target) ||
             (IsSingleFileLetter(letter) && target.empty())) {
    // Where the host pointed nowhere, nothing is written anywhere.
    c.console.ShowError("No usable receive target, nothing transferred");
  } else if (IsSingleFileLetter(letter)) {
    xyOutcome = c.protocols.XYReceive(target, letter);
    if (xyOutcome) {
      if (int error = out.WriteLine(ResultLine(target, FileSizeByName(c.files, target)))) {
        return error;
      }
    }
  } else {
    // The receivers append each file name to the directory directly: a
    // directory given without its separator would put the files beside it
    // instead of into it. An empty target is the current directory.
    std::string directory = target;
    if (!directory.empty() && directory.back() != '/') directory += '/';
    if (letter == 'Z') {
      // Its outcome needs no adjustment here: a failed file has already
      // been withdrawn from the received list.
      c.protocols.ZmodemReceive(directory);
    } else {
      xyOutcome = c.protocols.XYReceive(directory, letter);
    }
  }

  if (letter == 'B' || letter == 'G' || letter == 'Z') {
    // The file that was being received when the session failed is dropped.
    // The Zmodem receiver withdraws that file itself: only it knows whether
    // the session failed during a file or after the last one had arrived.
    if (!xyOutcome && !c.received.empty()) c.received.pop_back();
    if (c.admission) c.admission->SetBeforeOffer({});
    if (int error = lines.Sync(ResultLines(c.received))) return error;
  }

  if (int error = out.WriteLine("TIME: " + std::to_string(c.stopwatch.StopwatchSeconds()))) {
    return error;
  }
  c.console.WriteLine("Upload took : " + std::to_string(c.stopwatch.StopwatchSeconds()) +
                      " seconds");
  if (int error = out.Close()) return error;
  c.console.ClearScreen();
  return 0;
}

void RunSend(const SessionParams& params, SessionContext& c) {
  // Errors on the exchange file are ignored when sending: when it cannot be
  // re-created the transfer still runs and its lines go nowhere.
  ExchangeWriter out(c.files, c.exchangePath);
  out.Create();
  c.console.DrawStatusFrame(kSendFrame);

  const char letter = params.ProtocolLetter == 'Y' ? 'B' : params.ProtocolLetter;
  const size_t count = std::min(params.sendList.size(), kMaxSendEntries);
  auto report = [&](const std::string& path) {
    // An empty entry is an end-of-batch call, not a file sent.
    if (!path.empty()) out.WriteLine(ResultLine(path, FileSizeByName(c.files, path)));
  };
  auto refuse = [&](const std::string& path) {
    if (!HoldsNul(path)) return false;
    c.console.ShowError("Unusable path in exchange file", ShownName(path.substr(0, path.find('\0'))));
    return true;
  };

  if (!IsTransferLetter(params.ProtocolLetter)) {
    ShowNoTransfer(c.console, params.ProtocolLetter);
  } else if (letter == 'Z') {
    bool handshakeDone = false;
    for (size_t i = 0; i < count; ++i) {
      const std::string& path = params.sendList[i];
      if (refuse(path)) break;
      bool skipped = false;
      bool ok = c.protocols.ZmodemSend(path, skipped, i == 0);
      handshakeDone = true;
      if (!ok) break;
      if (!skipped) report(path);
    }
    bool skipped = false;
    c.protocols.ZmodemSend("", skipped, !handshakeDone);
  } else if (letter == 'X' || letter == '1') {
    if (count > 0 && !refuse(params.sendList[0]) && c.protocols.XYSend(params.sendList[0], letter)) {
      report(params.sendList[0]);
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      const std::string& path = params.sendList[i];
      if (refuse(path) || !c.protocols.XYSend(path, letter)) break;
      report(path);
    }
    c.protocols.XYSend("", letter);
  }
  out.Close();
  // The status window stays on the screen.
}

}  // namespace

bool IsTransferLetter(char letter) {
  return letter != kNoLetter && std::string_view("ZX1QYG").find(letter) != std::string_view::npos;
}

int RunSession(const SessionParams& params, SessionContext& context) {
  if (params.direction == Direction::kReceive) return RunReceive(params, context);
  RunSend(params, context);
  return 0;
}

}  // namespace vn
