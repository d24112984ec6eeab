// Xmodem, Xmodem/1K, Xmodem/1K-G, Ymodem and Ymodem-G, both directions.
#pragma once
#include <string>

#include "protocol_env.h"

namespace vn {

// letter: 'X', '1', 'Q', 'B' (Ymodem) or 'G'. An empty path ends a batch.
bool XYSend(ProtocolEnv& env, const std::string& path, char letter);
// path: the file (X, 1, Q) or the directory, ending with its separator (B, G).
bool XYReceive(ProtocolEnv& env, const std::string& path, char letter);

}  // namespace vn
