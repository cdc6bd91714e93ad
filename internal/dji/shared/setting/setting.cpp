#include "internal/dji/shared/setting/setting.h"

namespace tarvo::dji::setting {

const ErrorKind ErrWillRetry("failed to push setting now; will retry on next callback");

}  // namespace tarvo::dji::setting
