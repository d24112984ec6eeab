// ProtocolRig lives in its own file so that tests which do not use it do not
// need the POSIX file services linked in.
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/posix_files.h"
#include "support/sim.h"

namespace vn::sim {

namespace {

std::filesystem::path MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vennick-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

ProtocolRig::ProtocolRig(World& w, LineEnd& e, RigOptions options)
    : world(w),
      end(e),
      io(e, w, options.lineSpeed),
      keys(w),
      op(&keys, &e),
      efficiency(w, options.lineSpeed),
      dir(MakeTempDir()),
      ownedFiles_(options.files != nullptr ? nullptr : MakePosixFileServices()),
      files(options.files != nullptr ? *options.files : *ownedFiles_),
      env{io, op, files, admission, efficiency} {
  // As in the program: every wait of the line watches the operator's keys.
  io.WatchOperator(op);
}

ProtocolRig::~ProtocolRig() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string ProtocolRig::Path(std::string_view name) const { return (dir / name).string(); }

std::string ProtocolRig::DirSlash() const { return dir.string() + "/"; }

void ProtocolRig::WriteFile(std::string_view name, const Bytes& content) const {
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

Bytes ProtocolRig::ReadFile(std::string_view name) const {
  std::ifstream f(dir / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool ProtocolRig::Exists(std::string_view name) const {
  return std::filesystem::exists(dir / name);
}

}  // namespace vn::sim
