/*
 * Follows an error's causes from the outermost inwards, either to join their messages or to look
 * for a kind by its address.
 */
#include "corelib/core/error.h"

namespace tarvo::core {

std::string Error::what() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->message_.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ": ";
    }
    out += e->message_;
  }
  return out;
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) {
      return true;
    }
  }
  return false;
}

}  // namespace tarvo::core
