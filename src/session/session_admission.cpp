// Admission of offered files. Linux has no drive letters: the free space is
// that of the file system holding the directory the file would go into, and
// it is compared in 64 bits so that a large disk or a large offer cannot
// wrap the test.
#include "session/session_admission.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "console/calendar.h"

namespace vn {

int64_t FileSizeByName(FileServices& files, const std::string& path) {
  FoundFile found;
  if (!files.FindFile(path, kFindAnyFile, found)) return -1;
  return found.size;
}

AdmitResult SessionAdmission::AdmitIncomingFile(const std::string& path, int64_t unixDate,
                                                int64_t size, char letter) {
  if (beforeOffer_) beforeOffer_();
  AdmitResult result;
  // -1 (unknown) fails the test like DOS's invalid drive did.
  int64_t freeBytes = files_.FreeSpace(path);
  if (size > freeBytes - int64_t{reserve_}) {
    result.skip = true;
    result.noSpace = true;
    return result;
  }
  auto append = [&] { received_.push_back(ListSlot{path, size}); };
  if (letter != 'Z') {
    // The Xmodem/Ymodem family writes over whatever is there.
    append();
    return result;
  }
  FoundFile existing;
  if (!files_.FindFile(path, kFindNormalFile, existing)) {
    append();
    return result;
  }
  // A file this session already stored under that name (a second file of
  // the batch whose name reduces to the same one) is whole, not a partial
  // to resume: appending another file to it would corrupt it.
  if (std::any_of(received_.begin(), received_.end(), [&](const ListSlot& slot) { return slot.path == path; })) {
    result.skip = true;
    return result;
  }
  // Another date means another file: leave the existing one alone. Both
  // sides hold true Unix seconds (a received file is dated to the second).
  // An offer without a date (0) never matches.
  if (unixDate == 0 || existing.unixTime != unixDate) {
    result.skip = true;
    return result;
  }
  if (existing.size < size) {
    result.resume = true;
    append();
  } else if (existing.size == size) {
    result.skip = true;
  } else {
    append();  // the existing copy is longer: received anew
  }
  return result;
}

void SessionAdmission::WithdrawIncomingFile(const std::string& path) {
  for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
    if (it->path == path) {
      received_.erase(std::next(it).base());
      return;
    }
  }
}

void SessionAdmission::StoredIncomingFile(const std::string& path, int64_t size) {
  auto latest = std::find_if(received_.rbegin(), received_.rend(),
                             [&](const ListSlot& slot) { return slot.path == path; });
  if (latest == received_.rend()) return;
  latest->size = std::max<int64_t>(size, 0);
  auto keep = std::prev(latest.base());
  // Earlier entries of this path name a file that is no longer there.
  received_.erase(std::remove_if(received_.begin(), keep,
                                 [&](const ListSlot& slot) { return slot.path == path; }),
                  keep);
}

}  // namespace vn
