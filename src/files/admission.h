// The admission question the receivers ask about each offered file. The
// session answers it (disk space, an existing copy, the received list).
#pragma once
#include <cstdint>
#include <string>

namespace vn {

struct AdmitResult {
  bool resume = false;
  bool skip = false;
  bool noSpace = false;  // skip is then true as well
};

class Admission {
 public:
  virtual ~Admission() = default;
  // When the file is admitted (no skip) it has been entered in the
  // received list with `size`.
  virtual AdmitResult AdmitIncomingFile(const std::string& path, int64_t unixDate, int64_t size,
                                        char letter) = 0;
  // Takes back the latest admission of `path` when the receiver could not
  // write the file after all (create/open/seek failure, a device), so that
  // it gets no result line. Nothing happens when `path` was not admitted.
  virtual void WithdrawIncomingFile(const std::string& path) { (void)path; }
  // Tells that the latest admission of `path` is now stored there, `size`
  // bytes long (what its result line is to say). A receiver that puts a
  // file in place only when it is complete replaces a file of the same
  // path received earlier in the session: that one's entry goes, so that
  // each stored path has one result line.
  virtual void StoredIncomingFile(const std::string& path, int64_t size) {
    (void)path;
    (void)size;
  }
};

}  // namespace vn
