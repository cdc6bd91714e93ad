#include "internal/dji/functions/media/base/base.h"

namespace tarvo::dji::media::base {

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

}  // namespace tarvo::dji::media::base
