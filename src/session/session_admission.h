// The admission test the receivers ask about each offered file: is there
// room for it, and what to do with an existing copy (Zmodem only). An
// admitted file is appended to the received list.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "files/admission.h"
#include "files/file_services.h"
#include "session/transfer_lists.h"

namespace vn {

class SessionAdmission : public Admission {
 public:
  // A file is admitted only when its size plus `reserve` fits in the free
  // space: at least one byte more than its size must be free.
  SessionAdmission(FileServices& files, ReceivedList& received, int32_t reserve = 1)
      : files_(files), received_(received), reserve_(reserve) {}

  AdmitResult AdmitIncomingFile(const std::string& path, int64_t unixDate, int64_t size,
                                char letter) override;
  void WithdrawIncomingFile(const std::string& path) override;
  void StoredIncomingFile(const std::string& path, int64_t size) override;

  // Called at each offer before it is answered: every file of the received
  // list has then arrived whole (a receiver withdraws a failed file before
  // it takes the next offer), so the session can record its result at once.
  void SetBeforeOffer(std::function<void()> hook) { beforeOffer_ = std::move(hook); }

 private:
  std::function<void()> beforeOffer_;
  FileServices& files_;
  ReceivedList& received_;
  int32_t reserve_;
};

}  // namespace vn
