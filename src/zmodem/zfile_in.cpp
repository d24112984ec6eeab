// Opening, writing and closing the file a Zmodem sender offers.
#include "zmodem/zfile_in.h"

#include <algorithm>
#include <utility>

#include "files/temporary_file.h"
#include "zmodem/zconst.h"
#include "zmodem/zfileinfo.h"
#include "zmodem/zsession.h"

namespace vn {

int IncomingFile::OpenIncomingFile(const uint8_t* info, size_t length) {
  ProtocolEnv& env = s_.env;
  Operator& op = env.op;
  FileServices& files = env.files;

  ZFileSize = 0;
  ZFileTime = 0;
  StartOffset = 0;
  ZFileName.clear();

  OfferedFile offered = ParseZFileInfo(info, length);
  ZFileName = offered.name;
  ZFilePath = s_.UploadDir + ZFileName;
  ZFileSize = offered.size;
  ZFileTime = offered.time;

  // Wire positions are 32-bit: such a file could only end as a failure
  // after 4 GiB on the line, so it is refused before it enters the received
  // list.
  if (offered.sizeTooLarge) {
    op.ShowError("File too large, skipped ", ZFilePath);
    return ZSKIP;
  }

  AdmitResult admit = env.admission.AdmitIncomingFile(ZFilePath, ZFileTime, ZFileSize, 'Z');
  if (admit.noSpace) {
    op.ShowError("Not enough disk space. Session aborted.", "");
    return ZABORT;
  }
  if (admit.skip) {
    op.ShowMessage("Identical file, skipped ", "(" + ZFileName + ")");
    return ZSKIP;
  }

  // From here on the file has been entered in the received list; a file
  // that cannot be written after all is taken out again, so that the host
  // is never told it arrived.
  auto refuse = [&] {
    env.admission.WithdrawIncomingFile(ZFilePath);
    return ZSKIP;
  };

  FileHandle file;
  if (admit.resume) {
    op.ShowMessage("Resumed file transfer.", "");
    file = FileHandle(files, files.FileOpen(ZFilePath, kOpenReadWrite));
    if (!file.IsOpen()) {
      op.ShowError("Unable to open ", ZFilePath);
      return refuse();
    }
    int64_t existing = files.FileSizeByHandle(file.get());
    int64_t reached = files.FileSeek(file.get(), 0, 2);
    // Admission resumes only a copy shorter than the announced size.
    if (reached != existing || existing < 0 || existing > kZLargestFile) {
      op.ShowError("Unable to position file pointer.", "");
      return refuse();
    }
    StartOffset = existing;
  } else if (FoundFile there; files.FindFile(ZFilePath, kFindAnyFile, there)) {
    // A file of that name is already here and is not the one being resumed:
    // the new one arrives beside it and replaces it only when complete, so a
    // transfer that fails leaves it as it was.
    FileHandle probe(files, files.FileOpen(ZFilePath, kOpenReadDenyNone));
    if (probe.IsOpen() && files.IsDevice(probe.get()) != 0) {
      op.ShowError("File is a device, skipped ", ZFilePath);
      s_.link.FlowZmodemData();
      return refuse();
    }
    file = CreateTemporaryBeside(files, ZFilePath, temporaryPath_);
    if (!file.IsOpen()) {
      op.ShowError("Unable to create ", ZFilePath);
      return refuse();
    }
  } else {
    // Nothing is here: the file is written under its own name, and what
    // arrived of it stays there after a failure for a later offer to resume.
    file = FileHandle(files, files.FileCreate(ZFilePath, 0));
    if (!file.IsOpen()) {
      op.ShowError("Unable to create ", ZFilePath);
      return refuse();
    }
  }

  if (files.IsDevice(file.get()) != 0) {
    op.ShowError("File is a device, skipped ", ZFilePath);
    s_.link.FlowZmodemData();
    return refuse();
  }
  file_ = std::move(file);

  op.ShowFileStart(ZFilePath, ZFileSize, IdealSeconds(ZFileSize - StartOffset, env.io.LineSpeed()), StartOffset, 0,
                   s_.wire.UseCrc32 ? '3' : 'Z');
  return 0;
}

int IncomingFile::WriteReceivedData(int64_t& position) {
  Operator& op = s_.env.op;
  uint16_t count = s_.wire.RxCount;
  if (position + count > kZLargestFile) {
    op.ShowError("File too large. Session aborted.", "");
    return -1;
  }
  int32_t written = s_.env.files.FileWrite(file_.get(), s_.Buffer, count);
  if (written != count) {
    op.ShowError("Unable to write to disk.", "");
    return -1;
  }
  position += count;
  // The empty subpacket that ends a file of whole blocks is no block.
  if (count > 0) op.ShowProgress(position, count);

  ZLink& link = s_.link;
  link.LinkStatus();
  link.CheckConsoleAbort();
  if (link.ConsoleAbort) {
    link.SendCancelSequence();
    return -1;
  }
  return 0;
}

int IncomingFile::CloseReceivedFile(bool complete) {
  if (!file_.IsOpen()) return 0;
  FileServices& files = s_.env.files;
  if (ZFileTime != 0) files.SetFileUnixTime(file_.get(), ZFileTime);
  int result = file_.Close();
  if (!temporaryPath_.empty()) {
    const std::string temporary = std::exchange(temporaryPath_, std::string());
    if (complete && result == 0 && files.FileRename(temporary, ZFilePath) == 0) return 0;
    if (complete && result == 0) s_.env.op.ShowError("Unable to rename ", ZFilePath);
    files.FileDelete(temporary);
    return -1;
  }
  return result;
}

}  // namespace vn
