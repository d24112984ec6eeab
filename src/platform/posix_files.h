// The file services over POSIX descriptors.
#pragma once
#include <memory>

#include "files/file_services.h"

namespace vn {

std::unique_ptr<FileServices> MakePosixFileServices();

}  // namespace vn
