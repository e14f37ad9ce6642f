/*
 * Builds an error's text from a system code, and joins a context chain from the outermost text to
 * the cause.
 */
#include "util/error.hpp"

#include <cstring>

namespace nvr {

Error Error::os(int code) {
  return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

std::string Error::describe() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace nvr
