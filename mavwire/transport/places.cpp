/*
 * Logs a full server's warning only while the flag for its kind is clear.
 */
#include "mavwire/transport/places.h"

#include "corelib-shared/logging/logging.h"

namespace tarvo::mavwire::transport::detail {

void Places::Warn(bool& warned, const char* text, std::size_t held) {
  if (!warned) {
    // Sets the caller's member through the reference; Closed(false) clears it again.
    warned = true;
    logging::Root().warn(text, {{"address", address_}, {"peers", held}});
  }
}

}  // namespace tarvo::mavwire::transport::detail
