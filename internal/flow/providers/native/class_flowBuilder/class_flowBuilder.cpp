/*
 * Gives flow scripts two classes, FlowBuilder and FileSpec, for assembling a new flow on disk and
 * publishing it. RegisterEntrypoints registers a constructor for each, and ClassConstructor binds
 * the methods from callables() to the object it builds. A script makes file specs, hands them to
 * addFile and calls compile, which saves them with a manifest into a temporary folder and returns
 * that folder's path. publish takes such a path, requires the manifest in it and sends a create
 * request to the platform's service. The builder keeps pointers to its file specs, not copies, so
 * options added to a FileSpec after addFile still reach the next compile.
 */
#include "internal/flow/providers/native/class_flowBuilder/class_flowBuilder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/flow/file-manager/file_manager.h"
#include "internal/flow/providers/native/class_constructor.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/types/thread_context.h"
#include "internal/flow/types/vs-graph-model/json_writer.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::flow::providers::native {
namespace classflowbuilder {
namespace {

using types::Value;
using types::vs_graph_model::IndentJSON;
using types::vs_graph_model::JSONWriter;

constexpr const char* kPublishService = "/platform/flow/createFromFolder";
// Compile writes this name and Publish looks for it in the folder's listing, so both must go on
// using the same constant.
constexpr const char* kManifest = "manifest.json";

// Takes err as a parameter instead of reading errno, so a caller can save the value before a
// cleanup call such as close() overwrites it.
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The last element of a path, as a base-name function gives it: trailing
// slashes dropped, "." for an empty path, "/" for a path of slashes.
std::string BaseName(std::string path) {
  // Stopping at size 1 keeps a lone slash: "/a/b/" becomes "/a/b" and ends as "b", while "///"
  // shrinks to "/" and is returned as it is.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  if (path.empty()) {
    return ".";
  }
  if (path == "/") {
    return path;
  }
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An absolute, lexically clean form of a folder, for comparing folders.
std::string CleanFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  // If no absolute form can be had, the folder as given is normalised instead, so the function
  // still returns a comparable text. "/tmp/a/../b/" normalises to "/tmp/b/".
  std::string text = (ec ? std::filesystem::path(folder) : p).lexically_normal().string();
  // Normalising keeps a trailing slash, so it is cut here; otherwise "/tmp/b/" and "/tmp/b" would
  // compare as different folders.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

// Writes all of data to fd.
template <class T>
Result<std::shared_ptr<T>> Self(const std::weak_ptr<T>& weak) {
  // Turns the weak pointer captured by a script method into a strong one, which keeps the object
  // alive for the rest of the call. If the object has already been destroyed, the method fails
  // with an error instead of touching freed memory.
  auto self = weak.lock();
  if (self == nullptr) {
    return Fail("flow-builder object is gone");
  }
  return self;
}

// A script object: a flow symbol whose methods are its callables.
class Symbol : public types::DefaultSymbol {
 public:
  // ClassConstructor calls this once the object is owned by a shared_ptr. The implementations rely
  // on that: they capture weak_from_this(), which is empty on an object with no such owner, and
  // each method that goes through Self would then fail.
  virtual std::map<std::string, NativeFunction> callables() = 0;
};

// A file whose content is held in memory until Save writes it. The name may contain subfolders,
// but it is checked only in Save, so a bad name is accepted at creation and fails at compile time.
class DefaultFileSpec final : public types::DefaultSymbol, public FileSpec {
 public:
  DefaultFileSpec(std::string name, std::string provider, std::string content)
      : name_(std::move(name)), provider_(std::move(provider)), content_(std::move(content)) {}
  std::string Filename() override { return name_; }
  std::vector<FileSpecOption> Options() override { return {}; }
  std::string Provider() override { return provider_; }
  Status Save(const Context& /*ctx*/, const std::string& folder) override {
    if (Status s = CheckNameInsideFolder(name_); !s) {
      return Fail(s.error(), "failed to write flow file {}", name_);
    }
    if (Status s = filemanager::Write(JoinPath(folder, name_), content_); !s) {
      return Fail(s.error(), "failed to write flow file {}", name_);
    }
    return Ok();
  }

 private:
  std::string name_;
  std::string provider_;
  std::string content_;
};

// A file that is copied from a local path when Save runs, so the copy has the content of that
// moment, not of the moment the spec was created. It lands directly in the folder under its base
// name: "/src/pkg/a.py" is saved as "a.py".
class CopyFileSpec final : public types::DefaultSymbol, public FileSpec {
 public:
  CopyFileSpec(std::string path, std::string provider) : path_(std::move(path)), provider_(std::move(provider)) {}
  std::string Filename() override { return BaseName(path_); }
  std::vector<FileSpecOption> Options() override { return {}; }
  std::string Provider() override { return provider_; }
  Status Save(const Context& ctx, const std::string& folder) override {
    const std::string base = BaseName(path_);
    // These results of BaseName name a folder, not a file; joined to the target folder they would
    // point at the folder itself, its parent or the root.
    if (base == "." || base == ".." || base == "/") {
      return Fail(Errorf("{} names no file", path_), "could not create destination file to copy to");
    }
    const std::string dest = JoinPath(folder, base);
    // A bare name such as "a.py" has an empty parent path, so "." stands in for the working
    // directory. When source and target folder are the same, source and destination are one file
    // and there is nothing to copy.
    if (CleanFolder(std::filesystem::path(path_).parent_path().string().empty()
                        ? std::string(".")
                        : std::filesystem::path(path_).parent_path().string()) == CleanFolder(folder)) {
      return Ok();  // already in place
    }
    // Opened without blocking, so a FIFO with no writer cannot hold the
    // flow, and checked on the descriptor itself: only a regular file of
    // bounded size is copied (a device such as /dev/zero never ends).
    const int in = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
      return Fail(ErrnoError("open", path_, errno), "could not open source file to copy from");
    }
    struct stat st{};
    if (::fstat(in, &st) != 0) {
      // errno is saved first because close() may change it before the message is built.
      const int err = errno;
      ::close(in);
      return Fail(ErrnoError("stat", path_, err), "could not open source file to copy from");
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(in);
      return Fail(Errorf("{} is not a regular file", path_), "could not open source file to copy from");
    }
    // st_size is signed, so it is cast to the unsigned type of the limit for the comparison. A
    // file of exactly kMaxCopiedFileSize bytes passes.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxCopiedFileSize) {
      ::close(in);
      return Fail(Errorf("{} is larger than {} bytes", path_, kMaxCopiedFileSize),
                  "could not open source file to copy from");
    }
    // The bound holds for a file that grows while it is copied, and the
    // copy ends between chunks when the flow stops. The copy takes the
    // destination's name only once it is whole and on disk.
    std::uintmax_t copied = 0;
    // Hands the atomic writer one chunk per call. It captures locals by reference, including the
    // descriptor, so it must not be called after Save returns or after in is closed. A result of 0
    // means end of file.
    auto read = [&](char* buf, std::size_t size) -> Result<std::size_t> {
      if (ctx.done()) {
        return Fail(ctx.status().error());
      }
      for (;;) {
        const ssize_t n = ::read(in, buf, size);
        if (n < 0) {
          // A signal can interrupt read() before any data arrives; that is no failure, so the read
          // is tried again.
          if (errno == EINTR) continue;
          return Fail(ErrnoError("copy", path_, errno));
        }
        // The total is checked after each read and before the chunk is handed on, so the chunk
        // that crosses the limit is not passed to the writer.
        copied += static_cast<std::uintmax_t>(n);
        if (copied > kMaxCopiedFileSize) {
          return Fail(Errorf("{} is larger than {} bytes", path_, kMaxCopiedFileSize));
        }
        return static_cast<std::size_t>(n);
      }
    };
    filehelpers::AtomicWriteOptions options;
    options.remove_temporary_on_failure = true;
    // Passed by address so that, after a failure, it tells how far the write got. It selects the
    // error text below: trouble creating the destination is reported apart from trouble copying
    // into it.
    filehelpers::AtomicWriteStep step = filehelpers::AtomicWriteStep::kCreate;
    auto written = filehelpers::WriteFileAtomically(dest, filehelpers::ReadFunction(read), options, &step);
    ::close(in);
    if (!written) {
      if (step == filehelpers::AtomicWriteStep::kCreate) {
        return Fail(std::move(written.error()), "could not create destination file to copy to");
      }
      return Fail(std::move(written.error()), "failed to copy file {}", path_);
    }
    return Ok();
  }

 private:
  std::string path_;
  std::string provider_;
};

// The script class FileSpec: a file with runtime options of its own.
class SymbolFileSpec final : public Symbol, public FileSpec, public std::enable_shared_from_this<SymbolFileSpec> {
 public:
  // False until Init has succeeded. AddFile asks this, because before Init the name and provider
  // are empty strings.
  bool initialised() const { return f_ != nullptr; }
  std::string Filename() override { return f_ ? f_->Filename() : std::string(); }
  std::vector<FileSpecOption> Options() override {
    // The wrapped file's options come first, then those added here. The order matters, since
    // SameOptions compares the lists position by position.
    std::vector<FileSpecOption> out = f_ ? f_->Options() : std::vector<FileSpecOption>{};
    out.insert(out.end(), options_.begin(), options_.end());
    return out;
  }
  std::string Provider() override { return f_ ? f_->Provider() : std::string(); }
  Status Save(const Context& ctx, const std::string& folder) override {
    if (f_ == nullptr) {
      return Fail("must call Init before other methods");
    }
    return f_->Save(ctx, folder);
  }

  std::map<std::string, NativeFunction> callables() override {
    std::weak_ptr<SymbolFileSpec> weak = weak_from_this();
    std::map<std::string, NativeFunction> out;
    // Wraps another file spec, which may itself be a script FileSpec. A second Init replaces the
    // wrapped file but keeps the options added so far.
    out["Init"] = Native([weak](const Context&, SymbolPtr file) -> Status {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      auto f = std::dynamic_pointer_cast<FileSpec>(file);
      if (f == nullptr) {
        return Fail("cannot init a file spec without a file");
      }
      // A file spec that wrapped itself, directly or through others, would
      // never end asking itself its name.
      for (auto* inner = dynamic_cast<SymbolFileSpec*>(f.get()); inner != nullptr;
           inner = dynamic_cast<SymbolFileSpec*>(inner->f_.get())) {
        // Follows the chain of wrappers starting at the new file. If A already wraps B, B.Init(A)
        // visits A, then B, finds itself and fails. As each Init makes this check, existing chains
        // have no loop and the walk ends at a plain file or at a wrapper without one.
        if (inner == self->get()) {
          return Fail("a file spec cannot wrap itself");
        }
      }
      (*self)->f_ = std::move(f);
      return Ok();
    });
    out["AddOption"] = Native([weak](const Context&, Value option) -> Status {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      if ((*self)->f_ == nullptr) {
        return Fail("must call Init before other methods");
      }
      using Map = std::shared_ptr<const types::ValueMap>;
      using Strings = std::shared_ptr<const types::StringMap>;
      // A dict may arrive as a map of general values or as a map of strings. The second kind is
      // converted entry by entry, so options_ holds one type whichever way the dict came. Any
      // other value, or a null map, is refused.
      if (option.holds<Map>() && option.get<Map>() != nullptr) {
        (*self)->options_.push_back(*option.get<Map>());
      } else if (option.holds<Strings>() && option.get<Strings>() != nullptr) {
        FileSpecOption o;
        for (const auto& [k, v] : *option.get<Strings>()) {
          o.emplace(k, Value::Of(v));
        }
        (*self)->options_.push_back(std::move(o));
      } else {
        return Fail("option must be a dict with string keys");
      }
      return Ok();
    });
    return out;
  }

 private:
  // Null until Init succeeds; it may be shared with other specs or with the script.
  std::shared_ptr<FileSpec> f_;
  std::vector<FileSpecOption> options_;
};

// Compares two option lists by position. [{a: 1}, {b: 2}] and [{b: 2}, {a: 1}] differ, because the
// key a of the first listed map is not in the first added one.
bool SameOptions(const std::vector<FileSpecOption>& listed, const std::vector<FileSpecOption>& added) {
  if (listed.size() != added.size()) {
    return false;
  }
  for (std::size_t i = 0; i < listed.size(); ++i) {
    for (const auto& [key, value] : listed[i]) {
      auto it = added[i].find(key);
      if (it == added[i].end() || !(it->second == value)) {
        return false;
      }
    }
  }
  return true;
}

void WriteStrings(JSONWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) {
    w.String(s);
  }
  w.EndArray();
}

class FlowBuilder final : public Symbol, public std::enable_shared_from_this<FlowBuilder> {
 public:
  explicit FlowBuilder(std::shared_ptr<Def> d) : d_(std::move(d)), flowTimestamp_(FormatTimestamp(time::Now())) {}

  Status AddFile(const std::shared_ptr<FileSpec>& f) {
    if (f == nullptr) {
      return Fail("cannot add nil file");
    }
    // Must come before the duplicate check, which compares by name and provider, both still empty
    // on a FileSpec without Init.
    if (auto* wrapper = dynamic_cast<SymbolFileSpec*>(f.get()); wrapper != nullptr && !wrapper->initialised()) {
      return Fail("must call Init before other methods");
    }
    if (fileAlreadyExists(*f)) {
      // A duplicate is not an error for the script: it is logged, the list stays as it was and the
      // call succeeds.
      d_->Log.warn("skipping adding duplicate file", {{"file", f->Filename()}});
      return Ok();
    }
    fileSpecs_.push_back(f);
    return Ok();
  }

  // Saves the files into a fresh temporary folder and returns its path, the value a script then
  // gives to publish. The builder's list is left unchanged, so a later compile writes the same
  // specs into another folder.
  Result<std::string> Compile(const Context& ctx, const std::string& mainEntry) {
    std::vector<std::string> main;
    std::size_t start = 0;
    for (;;) {
      const auto slash = mainEntry.find('/', start);
      // Splits the entry at slashes and keeps empty elements: "pkg/mod/fn" gives ["pkg", "mod",
      // "fn"], "a//b" gives ["a", "", "b"], and an empty entry gives one empty string.
      main.push_back(mainEntry.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    auto folder = filemanager::TempDir();
    if (!folder) {
      return Fail(folder.error(), "could not create a directory for compiled flow");
    }
    // The manifest holds the split entry twice, as "main" and as signals.main.entry, followed by
    // one "resources" object per file. Each Begin call needs its matching End in reverse order.
    JSONWriter w;
    w.BeginObject();
    w.Key("main");
    WriteStrings(w, main);
    w.Key("signals");
    w.BeginObject();
    w.Key("main");
    w.BeginObject();
    w.Key("entry");
    WriteStrings(w, main);
    w.EndObject();
    w.EndObject();
    w.Key("resources");
    w.BeginArray();
    for (const auto& f : fileSpecs_) {
      // Each file is saved before its manifest entry is added, and the first failure ends the
      // compile. The manifest itself is written last, once the whole list has been saved.
      if (Status s = f->Save(ctx, *folder); !s) {
        return Fail(s.error(), "flow compilation failed to save filespec");
      }
      w.BeginObject();
      w.Key("path");
      w.String(f->Filename());
      w.Key("provider");
      w.String(f->Provider());
      w.Key("runtime");
      w.String("");
      w.Key("options");
      w.BeginArray();
      for (const FileSpecOption& o : f->Options()) {
        w.Any(Value::MapOf(o));
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    auto compact = w.Finish();
    if (!compact) {
      return Fail(compact.error(), "marshalling manifest failed");
    }
    if (Status s = filemanager::Write(JoinPath(*folder, kManifest), IndentJSON(*compact, "  ")); !s) {
      return Fail(s.error(), "writing manifest to file failed");
    }
    return *folder;
  }

  // Works from the folder alone, not from the list of added files; of the builder's own state it
  // uses the name, the description and the creation timestamp. It can therefore publish a folder
  // that another builder compiled.
  Result<std::string> Publish(const Context& ctx, const std::string& folder) {
    auto entries = filemanager::List(folder);
    if (!entries) {
      return Fail(entries.error(), "failed to list files in {}", folder);
    }
    if (std::find(entries->begin(), entries->end(), kManifest) == entries->end()) {
      return Fail("manifest file is missing, flow is not publishable");
    }
    auto builder = nodes::BuilderOf(ctx);
    if (builder == nullptr) {
      return Fail(Error("no valid uri builder"), "flow publish failed to create a publish uri");
    }
    auto uri = builder->FromLocal(kPublishService);
    if (!uri) {
      return Fail(uri.error(), "flow publish failed to create a publish uri");
    }
    // The default name carries the time of publishing, while the default description carries
    // flowTimestamp_, the time the builder was created. The two can differ within one request.
    const std::string name = flowName_.empty() ? "Generated on " + FormatTimestamp(time::Now()) : flowName_;
    const std::string description =
        flowDescription_.empty() ? "Generated by " + d_->Ld->GetFlowId() + " on " + flowTimestamp_ : flowDescription_;
    JSONWriter w;
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("flowId");
    w.String(MakeFlowID(name));
    if (!description.empty()) {
      w.Key("description");
      w.String(description);
    }
    w.Key("path");
    // The request carries the folder's path, not the contents of its files.
    w.String(folder);
    w.Key("type");
    w.String("");
    w.Key("templateType");
    w.String("blank");
    w.EndObject();
    auto payload = w.Finish();
    if (!payload) {
      return Fail(payload.error(), "flow publish failed to marshal flow from disk request");
    }
    auto tx = randomid::GenerateRandomID();
    if (!tx) {
      return Fail(tx.error(), "flow publish failed to generate random TxID");
    }
    // Either a missing accessor or a missing caller ends here as a null caller, so one check
    // covers both.
    auto host = d_->Ld->GetHostAccessor();
    auto caller = host != nullptr ? host->GetHostAsCaller() : nullptr;
    if (caller == nullptr) {
      return Fail(Error("no valid service caller"), "flow publish failed to call the publish service");
    }
    auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
        std::make_shared<tarvo::types::TarvoURI>(*uri), std::move(*payload), std::move(*tx),
        std::map<std::string, std::string>{}, time::Now());
    if (auto r = caller->CallAndHandleResponses(ctx, request); !r) {
      return Fail(r.error(), "flow publish failed to call the publish service");
    }
    // Returned so the script learns the name actually used, including a generated one.
    return name;
  }

  std::map<std::string, NativeFunction> callables() override {
    // The methods hold the object weakly, so registering them does not by itself keep the builder
    // alive.
    std::weak_ptr<FlowBuilder> weak = weak_from_this();
    std::map<std::string, NativeFunction> out;
    out["createFile"] =
        Native([](const Context&, std::string name, std::string provider, std::string content) -> Result<SymbolPtr> {
          return SymbolPtr(
              std::make_shared<DefaultFileSpec>(std::move(name), std::move(provider), std::move(content)));
        });
    out["addFile"] = Native([weak](const Context&, SymbolPtr file) -> Status {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      auto f = std::dynamic_pointer_cast<FileSpec>(file);
      // A symbol that is not a file is refused here, while a null one is let through so that
      // AddFile reports it with its own message.
      if (file != nullptr && f == nullptr) {
        return Fail("argument is not a file");
      }
      return (*self)->AddFile(f);
    });
    out["localFile"] = Native([](const Context&, std::string path, std::string provider) -> Result<SymbolPtr> {
      auto f = NewCopyFileSpec(std::move(path), std::move(provider));
      if (!f) return Fail(f.error());
      // FileSpec and Symbol are separate bases of CopyFileSpec, so getting from one to the other
      // takes a dynamic cast across the object.
      return std::dynamic_pointer_cast<types::Symbol>(*f);
    });
    // Reads the source through the registered reflection callable at once and keeps it in memory.
    // The same path serves as the file's name, so at compile time it must pass
    // CheckNameInsideFolder: "pkg/a.py" is accepted, "/pkg/a.py" is not.
    out["reflectFile"] = Native([weak](const Context& ctx, std::string path, std::string provider) -> Result<SymbolPtr> {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      auto read = (*self)->d_->Ld->LookupCallableWithPath(nullptr, "reflection.read_source_content");
      if (!read) {
        return Fail(read.error(), "could not get resource content");
      }
      if (*read == nullptr) {
        return Fail("could not get resource content");
      }
      auto content = (*read)->Call(ctx, {Value::Of(path)});
      if (!content) {
        return Fail(content.error(), "could not get resource content");
      }
      // The callable returns a general value, so its type is checked before get<std::string>() is
      // used on it.
      if (!content->holds<std::string>()) {
        return Fail("could not get resource content");
      }
      return SymbolPtr(std::make_shared<DefaultFileSpec>(path, std::move(provider), content->get<std::string>()));
    });
    out["flowName"] = Native([weak](const Context&, std::string name) -> Status {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      (*self)->flowName_ = std::move(name);
      return Ok();
    });
    out["flowDescription"] = Native([weak](const Context&, std::string description) -> Status {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      (*self)->flowDescription_ = std::move(description);
      return Ok();
    });
    out["compile"] = Native([weak](const Context& ctx, std::string mainEntry) -> Result<std::string> {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      return (*self)->Compile(ctx, mainEntry);
    });
    out["publish"] = Native([weak](const Context& ctx, std::string folder) -> Result<std::string> {
      auto self = Self(weak);
      if (!self) return Fail(self.error());
      return (*self)->Publish(ctx, folder);
    });
    return out;
  }

 private:
  // Name, options and provider must all match, so the same name with another provider counts as a
  // new file. Listed specs are asked for their present options, which may have grown since they
  // were added.
  bool fileAlreadyExists(FileSpec& f) {
    const std::string name = f.Filename();
    const std::string provider = f.Provider();
    const std::vector<FileSpecOption> options = f.Options();
    return std::any_of(fileSpecs_.begin(), fileSpecs_.end(), [&](const std::shared_ptr<FileSpec>& listed) {
      return listed->Filename() == name && SameOptions(listed->Options(), options) && listed->Provider() == provider;
    });
  }

  std::shared_ptr<Def> d_;
  std::vector<std::shared_ptr<FileSpec>> fileSpecs_;
  std::string flowName_;
  std::string flowDescription_;
  // Set once in the constructor and used in the default description.
  std::string flowTimestamp_;
};

}  // namespace

// Tests the text of the name without looking at the disk. Whole elements are compared, so "a..b"
// passes, while "a/../b" is refused at its second element even though it would resolve to a place
// inside the folder.
Status CheckNameInsideFolder(const std::string& name) {
  if (name.empty()) {
    return Fail("file name is empty");
  }
  if (name.front() == '/') {
    return Fail("file name {} is absolute; it must stay inside the folder", name);
  }
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    if (name.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") {
      return Fail("file name {} leads out of the folder", name);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return Ok();
}

// Adds a slash only where one is needed: "/tmp" and "/tmp/" both give "/tmp/a" for the name "a".
// An empty folder returns the name unchanged, without turning it into an absolute path.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) {
    return name;
  }
  if (folder.back() == '/') {
    return folder + name;
  }
  return folder + "/" + name;
}

// Formats the time in the local zone to whole seconds, with no zone mark in the text. A year of
// four digits gives 19 characters, well within the buffer.
std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf, n);
}

// "Generated on 2024-01-02T03:04:05" becomes "generated-on-2024-01-02t03:04:05". Only spaces are
// replaced and other punctuation stays, so names that differ just in case, or in a space against a
// hyphen, give the same ID.
std::string MakeFlowID(const std::string& name) {
  std::string id = name;
  std::replace(id.begin(), id.end(), ' ', '-');
  return tarvo::strings::ToLower(id);
}

Result<std::shared_ptr<FileSpec>> NewDefaultFileSpec(std::string name, std::string provider, std::string content) {
  return std::shared_ptr<FileSpec>(
      std::make_shared<DefaultFileSpec>(std::move(name), std::move(provider), std::move(content)));
}

// The stat makes a missing path fail when the spec is created, not later in compile. It does not
// check the kind or size of the file; Save does that on the opened descriptor.
Result<std::shared_ptr<FileSpec>> NewCopyFileSpec(std::string path, std::string provider) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(ErrnoError("stat", path, errno), "unable to stat `{}` when creating filespec", path);
  }
  return std::shared_ptr<FileSpec>(std::make_shared<CopyFileSpec>(std::move(path), std::move(provider)));
}

Status Def::RegisterEntrypoints() {
  // shared_from_this() needs the Def to be owned by a shared_ptr already, which the make_shared in
  // FlowBuilderPackage provides.
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  auto construct = [self](const char* entry, std::function<std::shared_ptr<Symbol>()> make) {
    return ClassConstructor<Symbol>(self, entry, "flow-builder", std::move(make));
  };
  std::weak_ptr<Def> weak = self;
  // The function built by ClassConstructor holds self, so weak.lock() in the maker finds the Def
  // while a constructor call runs. Each call makes a new FlowBuilder with its own file list.
  if (auto r = RegisterCallable(nullptr, "flow-builder.construct_class_FlowBuilder",
                                construct("construct_class_FlowBuilder",
                                          [weak] { return std::make_shared<FlowBuilder>(weak.lock()); }));
      !r) {
    return Fail(r.error());
  }
  if (auto r = RegisterCallable(nullptr, "flow-builder.construct_class_FileSpec",
                                construct("construct_class_FileSpec", [] { return std::make_shared<SymbolFileSpec>(); }));
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace classflowbuilder

NativePackage FlowBuilderPackage() {
  // The factory makes a new Def each time it is called, so package instances do not share one.
  return NativePackage{"flow-builder", [] { return std::make_shared<classflowbuilder::Def>(); }};
}

}  // namespace tarvo::flow::providers::native
