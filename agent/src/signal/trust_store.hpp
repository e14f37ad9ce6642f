// The root certificates the agent trusts for the signalling server: fixed when the program is
// built, never the operating system's store at run time.
#pragma once

#include <string_view>

namespace nvr::signal {

// PEM text of every built-in root certificate.
std::string_view builtin_trust_pem();

}  // namespace nvr::signal
