// The dock double's over-the-air upgrade task: a script for "ota_create"
// that answers the request, downloads the file of each device it lists,
// checks the file's MD5 and size against the request, and then sends the
// given "ota_progress" events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "testing/dji/dock_double.h"

namespace tarvo::dji::testing {

// One file the double downloaded.
struct OtaDownload {
  std::string Sn;
  std::string Url;
  int HttpStatus = 0;
  std::uint64_t Bytes = 0;
  // The bytes' MD5 and count match "md5" and "file_size".
  bool Verified = false;
};

// What the double's upgrade tasks did, in order.
class OtaRecord {
 public:
  void Add(OtaDownload d) {
    const core::MutexLock lock(mu_);
    downloads_.push_back(std::move(d));
  }
  std::vector<OtaDownload> Downloads() const {
    const core::MutexLock lock(mu_);
    return downloads_;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<OtaDownload> downloads_ TARVO_GUARDED_BY(mu_);
};

// The script of "ota_create": reply with result, download and check every
// file, then publish the events as "ota_progress".
ServiceScript OtaCreateScript(std::shared_ptr<OtaRecord> record, std::vector<nlohmann::json> events, int result = 0);

// The data of an "ota_progress" event.
nlohmann::json OtaProgressData(int result, const std::string& status, int percent, int step, int rate = 0);

}  // namespace tarvo::dji::testing
