// End-to-end runs against real programs: a peer (lrzsz's sz/rz/sb/rb/sx/rx,
// a node script, or a second vennick) and vennick itself, each in a fresh
// temporary directory, joined by a socketpair or a pty, directly or through
// a Relay with a speed limit and faults. A hard wall-clock limit kills both
// so that a test never hangs; everything they leave behind can be read back
// from the result, and the directories go away with it (set
// VENNICK_KEEP_TEMP=1 to keep them for a look).
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relay/relay.h"

namespace vn::test {

// The vennick built with the tests.
inline std::string DefaultVennickBinary() {
#ifdef VENNICK_BINARY
  return VENNICK_BINARY;
#else
  return "vennick";
#endif
}

enum class LineKind {
  kSocketPair,         // both on one socketpair
  kPtyPeerOnSlave,     // the peer on a pty slave (its controlling terminal), vennick on the master
  kPtyVennickOnSlave,  // vennick on a pty slave (its controlling terminal), the peer on the master
  kPipes,              // a pipe each way, as standard input and output (no relay)
};

using FileList = std::vector<std::pair<std::string, std::string>>;  // relative name, contents

struct ProgramSpec {
  // argv[0]: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // NAME=value entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
  // Created in the program's directory before it starts; a name may hold
  // subdirectories ("in/a.txt").
  FileList files;
};

struct EndToEndSetup {
  ProgramSpec peer;
  // Contents of vennick's QRVNFILE.$$$, written with the files below.
  std::string exchangeFile;
  FileList vennickFiles;
  std::vector<std::string> vennickEnv;
  std::string vennickBinary = DefaultVennickBinary();

  LineKind line = LineKind::kSocketPair;
  // A pty slave starts in raw mode unless this is false (then it has the
  // kernel's cooked defaults, echo included, until a program changes them).
  bool ptyStartsRaw = true;

  bool useRelay = false;
  RelayFaults toPeer;     // vennick -> peer
  RelayFaults toVennick;  // peer -> vennick

  // Both are killed when this passes.
  int timeoutMs = 60000;
  // Once one of them has ended, the other gets this long before it is killed.
  int graceMs = 15000;
};

struct ProcessResult {
  bool started = false;
  int exitCode = -1;     // exit status, or 128 + signal
  bool killed = false;   // we killed it (timeout or grace)
  std::string stderrText;
};

struct TempRoot;

struct EndToEndResult {
  ProcessResult vennick;
  ProcessResult peer;
  bool timedOut = false;
  std::string vennickDir;  // absolute, no trailing slash
  std::string peerDir;
  std::string exchangeFile;  // QRVNFILE.$$$ as vennick left it ("" when missing)
  RelayCounts relay;         // when useRelay
  std::shared_ptr<TempRoot> root;  // keeps the directories alive
  // The whole story, for a failure message.
  std::string Describe() const;
};

EndToEndResult RunEndToEnd(const EndToEndSetup& setup);

// A peer that is a second vennick with its own exchange file.
ProgramSpec VennickPeer(const std::string& exchangeFile, FileList files = {},
                        const std::string& binary = DefaultVennickBinary());

// Small file helpers for the checks.
std::string ReadWholeFile(const std::string& path, bool* ok = nullptr);
bool WriteWholeFile(const std::string& path, const std::string& contents);
// Names in a directory (not recursive), sorted; "." and ".." left out.
std::vector<std::string> ListDirectory(const std::string& dir);
// Deterministic bytes of a given length (for test files).
std::string PatternBytes(size_t length, uint32_t seed = 1);

}  // namespace vn::test
