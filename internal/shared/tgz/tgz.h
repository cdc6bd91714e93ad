#pragma once
// Tar archives, plain or gzip-compressed: writing listed files into one and
// unpacking one into a directory.
//
//   std::vector<FileInfo> files{{"/var/maps/m.json", "m.json"}, {"/var/maps/a.png", "assets/a.png"}};
//   Status s = CreateCompressedArchive(ctx, files, "/tmp/map.tgz");
//   Result<std::vector<std::string>> paths = ExtractFromCompressedArchive(ctx, "/tmp/out", "/tmp/map.tgz");
//
// Extraction never writes outside the target directory: an entry name is
// joined to the target and cleaned, so an absolute name lands inside it, and
// a name that climbs out with ".." stops the extraction before anything is
// made for it; link entries (symbolic or hard) are listed and create nothing,
// wherever they point; and the directories and files of an entry are opened
// one component at a time without following symbolic links, so a link
// already in the target directory cannot lead outside either. Files
// extracted before an error stay in place.

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::tgz {

struct FileInfo {
  // The file on disk to put into the archive.
  std::string FilePath;
  // The entry's name inside the archive; FilePath when empty.
  std::string FilePathInArchive;
};

// An open tar stream. The owner finishes it with Close, which writes the
// end-of-archive blocks (and the gzip trailer of a compressed one).
class TarWriter {
 public:
  struct Impl;
  explicit TarWriter(std::unique_ptr<Impl> impl);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Finishes the archive; later calls do nothing and succeed. The destructor
  // finishes an archive not yet closed and drops the error.
  Status Close();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A plain tar stream written to out, which must outlive the writer.
Result<std::unique_ptr<TarWriter>> NewTarWriter(std::ostream& out);

// Writes a gzip-compressed tar archive at archive_path holding the files in
// order (the file is created or truncated, permission bits 0666 before the
// process's mask). An empty FilePathInArchive is set to FilePath in the
// caller's record. A file that cannot be added deletes the archive and gives
// that file's error; when ctx ends first, its error is returned and the
// partial archive stays.
Status CreateCompressedArchive(const Context& ctx, std::span<FileInfo> files, const std::string& archive_path);

// Appends the file as one entry named FilePathInArchive (unchanged) with the
// type, permission bits, size, modification time and owner ids of the file.
// Errors: "failed to open file: <path>", "failed to get file info", "failed
// to create tar file info header", "failed to write tar header", "failed to
// copy file to tar writer" (a directory fails here), each wrapping the cause.
Status CreateTarArchive(TarWriter& writer, const FileInfo& file);

// Unpacks the gzip-compressed tar file into target_dir; "failed to open tgz
// file: <cause>" or "failed to create gzip reader: <cause>", else what
// ExtractFromTarArchive gives.
Result<std::vector<std::string>> ExtractFromCompressedArchive(const Context& ctx, const std::string& target_dir,
                                                              const std::string& archive_path);

// Unpacks a tar stream into target_dir, entry by entry, and gives the path of
// every entry in archive order (target_dir joined with the entry name,
// cleaned). Regular files are written with the entry's nine permission bits
// (before the mask; an existing file keeps its own), directories and missing
// parents are made with 0755, other entry types create nothing.
Result<std::vector<std::string>> ExtractFromTarArchive(const Context& ctx, std::istream& in,
                                                       const std::string& target_dir);

}  // namespace tarvo::tgz
