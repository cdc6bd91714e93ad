// A full disk for one process, without a file system to fill: while a
// FileSizeLimit is set, the process's file-size limit (with SIGXFSZ ignored)
// refuses every write past the given size with EFBIG, as a full disk refuses
// one. Both are put back when it goes.
//
//   FileSizeLimit full(current_size);
//   ASSERT_TRUE(full.ok());
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace tarvo::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
  bool ok_ = false;
};

}  // namespace tarvo::testing
