// A file to receive into beside its final name, put in place only when it
// arrived whole: a transfer that fails then never costs the file that was
// already there.
#pragma once
#include <string>

#include "files/file_handle.h"
#include "files/file_services.h"

namespace vn {

// How many names CreateTemporaryBeside tries before it gives up.
inline constexpr int kTemporaryNames = 100;

// Makes a new, empty file in the directory of `target` under a name of the
// form "vnpart<N>.$$$" and gives its path in `name`. Received names are
// stored with a capital first letter, so no upload can take these names;
// one someone else holds is passed over, never opened. A closed handle and
// an empty `name` when none could be made.
FileHandle CreateTemporaryBeside(FileServices& files, const std::string& target, std::string& name);

}  // namespace vn
