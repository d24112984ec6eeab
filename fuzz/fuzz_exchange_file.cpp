// libFuzzer target for the exchange-file reader: any bytes parse without a
// crash or a hang, the send list never passes its limit, and reading the
// same bytes one at a time gives the same parameters (a speed of 0 is the
// host's "unknown" and is kept).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "session/exchange_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<vn::SessionParams> whole = vn::ParseExchangeFile(text);

  size_t pos = 0;
  vn::ByteSource byByte = [&](char* buffer, uint32_t count) -> int32_t {
    if (count == 0 || pos >= size) return 0;
    buffer[0] = static_cast<char>(data[pos++]);
    return 1;
  };
  std::optional<vn::SessionParams> split = vn::ParseExchangeFile(byByte);

  if (whole.has_value() != split.has_value()) std::abort();
  if (!whole) return 0;
  if (whole->sendList.size() > vn::kMaxSendEntries) std::abort();
  if (whole->direction == vn::Direction::kSend && whole->sendList.empty()) std::abort();
  if (whole->LineSpeed != split->LineSpeed || whole->PortNumber != split->PortNumber ||
      whole->direction != split->direction || whole->ProtocolLetter != split->ProtocolLetter ||
      whole->receiveTarget != split->receiveTarget || whole->sendList != split->sendList) {
    std::abort();
  }
  for (const std::string& path : whole->sendList) {
    if (path.find_first_of("\r\n\x1a") != std::string::npos) std::abort();
  }
  return 0;
}
