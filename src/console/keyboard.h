// The operator's keyboard as the BIOS offers it: an extended key reads as 0
// followed by its scan code on the next read.
#pragma once
#include <cstdint>

namespace vn {

inline constexpr uint8_t kScanAltH = 0x23;

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual bool KeyWaiting() = 0;
  virtual uint8_t ReadKey() = 0;
};

}  // namespace vn
