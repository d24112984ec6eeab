/*
 * Tries vnpart1.$$$ up to vnpart100.$$$ in the target's directory and returns the first name that
 * could be newly created.
 */
#include "files/temporary_file.h"

namespace vn {

FileHandle CreateTemporaryBeside(FileServices& files, const std::string& target, std::string& name) {
  const size_t slash = target.find_last_of('/');
  // The directory keeps its trailing slash; a target without one puts the file in the current
  // directory.
  const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  for (int attempt = 1; attempt <= kTemporaryNames; ++attempt) {
    name = directory + "vnpart" + std::to_string(attempt) + ".$$$";
    // FileCreateNew fails on any existing name, so a closed handle here means the next number is
    // tried.
    FileHandle file(files, files.FileCreateNew(name));
    if (file.IsOpen()) return file;
  }
  name.clear();
  return FileHandle();
}

}  // namespace vn
