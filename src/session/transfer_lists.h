// The session's lists of files: the send list comes from the exchange file
// (SessionParams::sendList); the received list is filled by the admission
// test while a receive session runs and written back to the host. On DOS
// both shared 77 fixed slots with paths cut to 72 characters; here the
// received list grows as needed and paths are kept whole, so every admitted
// file gets its result line under the name it was written to.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "files/file_services.h"

namespace vn {

struct ListSlot {
  std::string path;
  int64_t size = 0;  // the size the sender announced; the size stored, once
                     // a receiver reports the file in place
};

using ReceivedList = std::vector<ListSlot>;

// Size of the file at `path` as the directory shows it now, or -1 when no
// file matches (a directory never does). 64 bits: a file of 2 GiB or more is
// reported with its true size rather than a wrapped one.
int64_t FileSizeByName(FileServices& files, const std::string& path);

}  // namespace vn
