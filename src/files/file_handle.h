// An open file of the file services that closes itself on every way out of
// the scope that owns it. Protocol code keeps its files in these, so an
// early return on an error path can never leak a descriptor; a close whose
// result matters (a received file, where a failed close can mean lost data)
// is made by hand with Close() and its result read.
#pragma once
#include <utility>

#include "files/file_services.h"

namespace vn {

class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileServices& files, int handle) : files_(&files), handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept
      : files_(other.files_), handle_(std::exchange(other.handle_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      files_ = other.files_;
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  ~FileHandle() { Close(); }

  bool IsOpen() const { return handle_ != -1; }
  int get() const { return handle_; }

  // The file services' close result (0, or -1); 0 when nothing was open.
  int Close() {
    if (handle_ == -1 || files_ == nullptr) return 0;
    return files_->FileClose(std::exchange(handle_, -1));
  }

 private:
  FileServices* files_ = nullptr;
  int handle_ = -1;
};

}  // namespace vn
