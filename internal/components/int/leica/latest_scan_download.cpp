// The download of the latest scan: the scanner's last listed item read in
// chunks into a hidden file of the download directory, shown by one rename.
#include "internal/components/int/leica/component.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/leica/download.h"
#include "internal/leica/stubs.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/geolocate/geolocate.h"

namespace tarvo::kinds::leica {

namespace library = ::api::blk::scanlibrary;

// Runs list, pick, create, fill, tag, close and rename in that order on the caller's task. One set
// of stubs, taken at the start, serves both the listing and the chunk reads.
Result<std::string> C::downloadLatestScan(const Context& ctx) {
  const auto stubs = CurrentStubs();
  if (stubs == nullptr) {
    return Fail(ClosedChannelError());
  }
  // The latest scan: the last item as the scanner lists them.
  library::ListItemsRequest list_request;
  list_request.set_selector(kScanSelector);
  auto list = Unary<library::ItemList>(ctx, stubs, [&list_request](const Stubs& s, auto* call, auto* reply) {
    return s.scanLibrary->ListItems(call, list_request, reply);
  });
  if (!list) {
    Log.error("failed to list scan items", {{logging::kErrorFieldName, list.error()}});
    Log.error("error getting latest scan info", {{logging::kErrorFieldName, list.error()}});
    return Fail(std::move(list.error()));
  }
  Log.info("successfully listed scan items", {{"status", list->ShortDebugString()}});
  if (list->items().empty()) {
    Log.error("empty list of scans");
    Error error("empty list of scans");
    Log.error("error getting latest scan info", {{logging::kErrorFieldName, error}});
    return Fail(std::move(error));
  }
  // The emptiness check above keeps this index valid: with three items it is 2. Position in the
  // list alone decides, not a date or a size.
  const library::ItemInfo item = list->items(list->items_size() - 1);
  const std::string scan_id = ScanID(item.path());
  Log.debug("latest scan found", {{"scanID", scan_id}});

  auto fail = [&](Error error) -> Result<std::string> {
    Log.error("error downloading and writing scan to file in chunks", {{logging::kErrorFieldName, error}});
    return Fail(std::move(error));
  };
  std::string directory;
  {
    // The lock covers only the copy of the setting, so no file or network work runs while mu_ is
    // held.
    const core::MutexLock lock(mu_);
    directory = settings_.download_directory;
  }
  // Two downloads in one second share this stem; the creation below keeps them apart by a numbered
  // suffix.
  const std::string stem = ScanFileStem(time::Now());
  auto created = CreateHiddenScanFile(directory, stem);
  if (!created) {
    // The log names the first candidate, without a suffix, because a failed creation hands back no
    // name.
    const std::string first = filehelpers::AddHiddenPrefix((std::filesystem::path(directory) / (stem + ".b2g")).string());
    Log.error("error opening file", {{logging::kErrorFieldName, created.error()}, {"filePath", first}});
    return fail(std::move(created.error()));
  }
  HiddenScanFile file = std::move(*created);
  // Every way out closes the file and removes the hidden name; after the
  // rename there is nothing left under it.
  auto release = [&] {
    // A descriptor of -1 means already closed, which lets this run after the explicit close below.
    // The error_code form of remove does not throw, and a name that is already gone is no error.
    if (file.fd >= 0 && ::close(file.fd) != 0) {
      Log.error("error closing tmp file", {{"filePath", file.hidden}});
    }
    file.fd = -1;
    std::error_code ec;
    std::filesystem::remove(file.hidden, ec);
  };
  if (Status written = WriteAllScanChunksToFile(ctx, *stubs, item, file, Log); !written) {
    release();
    return fail(std::move(written.error()));
  }
  // Attributes are written while the name is still hidden, so the visible file appears with them
  // already in place. A failure here is only logged, and the scan is delivered without a position.
  if (Status positioned = geolocate::WritePositionAttributes(ctx, file.hidden); !positioned) {
    Log.error("error writing position attributes",
              {{logging::kErrorFieldName, positioned.error()}, {"filePath", file.hidden}});
  }
  if (::close(file.fd) != 0) {
    Log.error("error closing tmp file", {{"filePath", file.hidden}});
  }
  // Without this reset, release() after a failed rename would close the same number again, which
  // another thread may have been given meanwhile.
  file.fd = -1;
  auto visible = filehelpers::UnhideFile(file.hidden);
  if (!visible) {
    Log.error("error unhiding scan file", {{logging::kErrorFieldName, visible.error()}, {"filePath", file.hidden}});
    release();
    return fail(std::move(visible.error()));
  }
  Log.info("successfully wrote scan to file", {{"filePath", *visible}, {"scanSizeBytes", item.size_bytes()}});
  // The ordered type keeps "file" ahead of "scanID" in the text.
  nlohmann::ordered_json result{{"file", *visible}, {"scanID", scan_id}};
  return canonical_json::LenientDump(result);
}

}  // namespace tarvo::kinds::leica
