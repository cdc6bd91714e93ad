// The mission archive handed to the dock: a small ZIP writer and reader of
// our own over zlib.
//
// The writer makes the same bytes for the same document, so one document
// always gives one md5 and one object key: the three entries in a fixed
// order, no modification time, no extra field, no comment, and Deflate with
// one fixed level and parameters. The reader works through random access
// (ranged requests on a stored object): it reads the end record and the
// central directory, then only the one entry it is asked for, and never
// takes more than its limits allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::dji::wayline {

inline constexpr const char* kWpmlEntry = "wpmz/waylines.wpml";
inline constexpr const char* kTemplateEntry = "wpmz/template.kml";
inline constexpr const char* kResourceEntry = "wpmz/res/";

// The largest document the reader inflates (64 MiB).
inline constexpr std::size_t kDefaultMaxWpmlBytes = std::size_t{64} << 20;
// The most entries a central directory may list.
inline constexpr std::size_t kMaxKmzEntries = 1000;

extern const ErrorKind ErrInvalidKmz;     // "invalid KMZ archive"
extern const ErrorKind ErrWpmlTooLarge;   // "WPML file too large"

// Writes the archive of the document to the file (created or truncated,
// 0666 before the umask). Every error of writing, flushing and closing
// fails it; the file is then not a whole archive.
Status PackToKmz(std::string_view wpml, const std::string& path);

// The lower-case hexadecimal MD5 of the file's bytes.
Result<std::string> ComputeFileHash(const std::string& path);

// Reads up to n bytes at the offset; fewer only at the end.
using ReadAtFunc = std::function<Result<std::size_t>(char* buf, std::size_t n, std::int64_t offset)>;

// The first entry named "wpmz/waylines.wpml" of the archive of this size,
// inflated. Failures read "failed to create zip reader: ...", "failed to
// open WPML file: ...", "failed to read WPML file: ..." (with
// ErrWpmlTooLarge beyond max_wpml) or "failed to find WPML file in KMZ".
Result<std::string> ExtractWpmlFromKmz(const ReadAtFunc& object, std::int64_t size,
                                       std::size_t max_wpml = kDefaultMaxWpmlBytes);

}  // namespace tarvo::dji::wayline
