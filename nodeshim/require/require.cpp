/*
 * Turns the names given to `require` into loaded modules: native loaders are tried first, then
 * script and JSON files found by a Node-like search. A script's call enters through RequireNative,
 * passes to RequireModule::Require and is worked out by a Resolver made for that one call. Running
 * a module file can call `require` again; the nested Resolver works on the same State, which is
 * how caches and cycles carry over. The Registry may serve several runtimes and locks its tables,
 * while State has no lock and belongs to one runtime's thread.
 */
#include "nodeshim/require/require.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/paths.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/utf8/utf8.h"
#include "nodeshim/vm/jsapi.h"

namespace tarvo::require {

// This kind steers the search: LoadModule turns it into "nothing found" so that the next candidate
// is tried, while other errors end the request.
const ErrorKind ModuleFileDoesNotExistError("module file does not exist");

namespace {

// The native modules registered for every registry.
struct NativeModules {
  core::Mutex mu;
  std::map<std::string, ModuleLoader, std::less<>> table TARVO_GUARDED_BY(mu);
};

// The table is built at the first call, so start-up code in other source files can register
// modules regardless of the order in which globals are initialised.
NativeModules& GlobalNatives() {
  static NativeModules natives;
  return natives;
}

Error InvalidModule(std::string_view name) { return Errorf("Invalid module ({})", name); }

// The extension of the last element, from its last "."; empty when none.
std::string_view Extension(std::string_view path) {
  // The directory part is cut off first, so a dot in a folder name does not count: "lib.v2/data"
  // has no extension, "lib.v2/data.json" has ".json".
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Separates paths from bare names. Absolute paths count as paths here, while a name such as
// ".hidden" is bare because no slash follows the dot.
bool IsRelative(std::string_view p) {
  return p.starts_with("./") || p.starts_with("/") || p.starts_with("../") || p == "." || p == "..";
}

// True when the cleaned path lies inside the cleaned root.
bool Inside(const std::string& path, const std::string& root) {
  // The comparison is purely textual, so both arguments must already be cleaned. Below ".",
  // "lib/a.js" and "..b" are inside, "../b.js" is not.
  if (root == ".") {
    return !path.starts_with("/") && path != ".." && !path.starts_with("../");
  }
  // Root "/" needs its own case: the general test would look for a second slash right after the
  // first and refuse "/util".
  if (root == "/") {
    return path.starts_with("/");
  }
  // The slash check keeps sibling names out: "/opt/modulesx" starts with "/opt/modules", but its
  // next character is "x". The index is in range because a path that starts with the root and
  // differs from it must be longer.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

Result<std::string> DefaultSourceLoader(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR arises when a file stands where a folder is expected, as in "m.js/package.json"; the
    // search must treat that as missing and go on.
    if (errno == ENOENT || errno == ENOTDIR) {
      return Fail(ModuleFileDoesNotExistError);
    }
    return Fail("open {}: {}", path, std::strerror(errno));
  }
  // A request for a directory tries the bare path first, so a directory has to count as not found
  // for the suffixes and index files to get their turn.
  if (S_ISDIR(st.st_mode)) {
    return Fail(ModuleFileDoesNotExistError);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail("open {}: {}", path, std::strerror(errno));
  }
  // Copying an empty file inserts nothing and sets the fail bit of `s`. That bit is not tested, so
  // an empty file gives an empty text and not an error.
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    return Fail("read {}: failed", path);
  }
  return s.str();
}

RegistryOption WithLoader(SourceLoader loader) {
  // The loader is copied into the registry, not moved, so the same option can be used for more
  // than one registry.
  return [loader = std::move(loader)](Registry& r) { r.src_ = loader; };
}

RegistryOption WithGlobalFolders(std::vector<std::string> folders) {
  return [folders = std::move(folders)](Registry& r) { r.folders_ = folders; };
}

Registry::Registry(std::vector<RegistryOption> options) {
  // Options run in order and a later one overwrites an earlier one of the same sort. They run
  // during construction, before the registry can be shared, and so set their fields without the
  // lock.
  for (auto& o : options) {
    o(*this);
  }
}

void Registry::RegisterNativeModule(std::string_view name, ModuleLoader loader) {
  core::MutexLock lock(mu_);
  // Registering a cleaned name again replaces the loader, but an instance that has already loaded
  // the module keeps the object in its State.
  native_.insert_or_assign(files::CleanPath(name), std::move(loader));
}

std::optional<ModuleLoader> Registry::FindNative(const std::string& cleaned) {
  core::MutexLock lock(mu_);
  const auto it = native_.find(cleaned);
  if (it == native_.end()) {
    return std::nullopt;
  }
  // Returns a copy, so the loader runs after the lock is released and a registration made
  // meanwhile cannot change it during the call.
  return it->second;
}

void RegisterNativeModule(std::string_view name, ModuleLoader loader) {
  NativeModules& natives = GlobalNatives();
  core::MutexLock lock(natives.mu);
  natives.table.insert_or_assign(files::CleanPath(name), std::move(loader));
}

// Works through the text one UTF-8 sequence at a time, and each branch advances `i` itself: by one
// for ASCII and invalid bytes, by `n` for a valid sequence. The text `it's` becomes `it\'s`.
std::string EscapeScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04X}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8::SequenceLength(text, i);
    // Only one byte is skipped, so decoding picks up again at the next byte; two stray bytes in a
    // row give two replacement characters.
    if (n == 0) {
      out += "\\uFFFD";  // not UTF-8: the replacement character
      ++i;
      continue;
    }
    // Decode to judge printability: C1 controls and the line and paragraph
    // separators are escaped.
    std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    // Each continuation byte adds six bits. For E2 80 A8 the lead byte leaves 2, the next step
    // gives 0x80 and the last 0x2028, which is then written as an escape.
    for (std::size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += fmt::format("\\u{:04X}", cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

Result<std::string> Registry::Load(const std::string& path) {
  core::MutexLock lock(mu_);
  // The lock is held during the read, so calls to one registry's source loader come one at a time,
  // even from several runtimes. The text is not kept: each call reads again.
  return src_ ? src_(path) : DefaultSourceLoader(path);
}

// Programs are kept by path alone, so a file changed after its first compilation is not read again
// by this registry. Failures are not kept, so a missing or broken file is tried afresh at the next
// request.
Result<vm::Program> Registry::CompiledSource(vm::Runtime& runtime, const std::string& path) {
  core::MutexLock lock(mu_);
  if (const auto it = compiled_.find(path); it != compiled_.end()) {
    return it->second;
  }
  // Calls the loader directly and not through Load, which would take the lock already held here.
  Result<std::string> text = src_ ? src_(path) : DefaultSourceLoader(path);
  if (!text) {
    return Fail(text.error());
  }
  std::string body = std::move(*text);
  // A JSON file is turned into a script that parses its text: `[1]` becomes `module.exports =
  // JSON.parse('[1]')`. The escaping keeps quotes and backslashes in the document from ending or
  // altering the literal.
  if (Extension(path) == ".json") {
    body = "module.exports = JSON.parse('" + EscapeScriptString(body) + "')";
  }
  // The wrapper opens on the module's first line, so line numbers in error messages match the
  // file. The line break before the closing brace keeps a trailing `//` comment from swallowing
  // it. The parameter order must agree with the arguments set in RunModule.
  auto program =
      runtime.Compile(path, "(function(exports, require, module) {" + body + "\n})", /*strict=*/false);
  if (!program) {
    return Fail(program.error());
  }
  compiled_.emplace(path, *program);
  return *program;
}

// --- Resolution ------------------------------------------------------------

struct RequireModule::State {
  // Holds native modules by cleaned name and file modules by path, including those that are still
  // loading.
  std::map<std::string, vm::Object, std::less<>> modules;
  // Keyed by the calling directory joined with the bare name, because the same name can lead to
  // different modules from different directories.
  std::map<std::string, vm::Object, std::less<>> node_modules;
};

namespace {

// Nothing found: no module and no error.
using Found = Result<std::optional<vm::Object>>;

// Each search step has three outcomes: an error, a module, or nothing found. The recurring test
// `!f || *f` passes the first two on at once and lets only the third continue the search. The
// object holds references and is meant to live for one Require call.
class Resolver {
 public:
  Resolver(Registry& registry, vm::Runtime& rt, RequireModule::State& state)
      : registry_(registry), rt_(rt), cx_(rt.cx()), state_(state) {}

  // Looks in this order: loaded modules, native loaders, then files. Cleaning turns "./util" into
  // "util", so a native module also answers to the relative spelling.
  Result<vm::Object> Resolve(std::string_view p) {
    const std::string c = files::CleanPath(p);
    if (const auto it = state_.modules.find(c); it != state_.modules.end()) {
      return it->second;
    }
    // The registry's own loaders win over the process-wide ones of the same name.
    std::optional<ModuleLoader> native = registry_.FindNative(c);
    if (!native) {
      NativeModules& natives = GlobalNatives();
      core::MutexLock lock(natives.mu);
      if (const auto it = natives.table.find(c); it != natives.table.end()) {
        // Copied so that the loader runs below without the lock on the process-wide table.
        native = it->second;
      }
    }
    if (native) {
      vm::Object module = NewModule();
      // Stored before the loader runs, so a request for the same name made during loading gets
      // this object and does not start the loader again.
      state_.modules.insert_or_assign(c, module);
      if (Status s = (*native)(rt_, module); !s) {
        return Fail(s.error());
      }
      return module;
    }

    const std::string start = p.starts_with("/") ? "/" : CallerDirectory();
    // From the script "lib/a.js", the path "../b.js" is joined to "lib" and gives "b.js".
    const std::string q = files::JoinPath(start, c);
    Found found = std::optional<vm::Object>();
    // Tests the name as written, since cleaning has removed the leading "./" from `c`.
    if (IsRelative(p)) {
      if (const auto it = state_.modules.find(q); it != state_.modules.end()) {
        return it->second;
      }
      found = LoadAsFileOrDirectory(q, /*explicit_path=*/true);
      if (found && *found) {
        // Also stored under the requested path, which may differ from the file: after "./dir" has
        // led to "dir/index.js", the next request for it needs no search. Only successes are
        // stored.
        state_.modules.insert_or_assign(q, **found);
      }
    } else {
      if (const auto it = state_.node_modules.find(q); it != state_.node_modules.end()) {
        return it->second;
      }
      found = LoadNodeModules(c, start);
      if (found && *found) {
        state_.node_modules.insert_or_assign(q, **found);
      }
    }
    if (!found) {
      return Fail(found.error());
    }
    if (!*found) {
      return Fail(InvalidModule(c));
    }
    return **found;
  }

 private:
  vm::Object NewModule() {
    vm::Object module = rt_.NewObject();
    (void)module.SetValue("exports", rt_.NewObject().value());
    return module;
  }

  // The directory of the script that called require; "." when none did.
  std::string CallerDirectory() {
    // Works because CompiledSource compiles each file under its own path: a call from "a/b/m.js"
    // gives "a/b".
    std::optional<std::string> name = vm::ScriptedCallerName(cx_);
    return name ? files::DirName(*name) : std::string(".");
  }

  // True when the module path may be read: relative and below the loader's
  // base, or inside a global folder.
  bool Admissible(const std::string& path) const {
    // Cleaning comes first so that ".." cannot hide in the middle: "/opt/modules/../secret" is
    // judged as "/opt/secret" and fails for the folder "/opt/modules".
    const std::string cleaned = files::CleanPath(path);
    if (Inside(cleaned, ".")) {
      return true;
    }
    for (const std::string& folder : registry_.global_folders()) {
      if (Inside(cleaned, files::CleanPath(folder))) {
        return true;
      }
    }
    return false;
  }

  // `explicit_path` decides what a path outside the folders means. Written by the script itself,
  // it is an error; formed during the upward walk, such as "/opt/node_modules/dep" from a module
  // in "/opt/modules", it is just skipped.
  Found LoadAsFileOrDirectory(const std::string& x, bool explicit_path) {
    if (!Admissible(x)) {
      if (explicit_path) {
        return Fail("Invalid module ({}): outside the module folders", x);
      }
      return std::optional<vm::Object>();
    }
    Found f = LoadAsFile(x);
    if (!f || *f) {
      return f;
    }
    return LoadAsDirectory(x);
  }

  Found LoadAsFile(const std::string& x) {
    // An error in one candidate ends the search: when "x.js" exists but does not compile, "x.json"
    // is not tried.
    for (const std::string& candidate : {x, x + ".js", x + ".json"}) {
      Found f = LoadModule(candidate);
      if (!f || *f) {
        return f;
      }
    }
    return std::optional<vm::Object>();
  }

  Found LoadIndex(const std::string& x) {
    for (const char* index : {"index.js", "index.json"}) {
      Found f = LoadModule(files::JoinPath(x, index));
      if (!f || *f) {
        return f;
      }
    }
    return std::optional<vm::Object>();
  }

  // A usable "main" commits the search to that path: it is tried as a file, then for index files
  // below it, and the directory's own index is not used as a substitute.
  Found LoadAsDirectory(const std::string& x) {
    if (std::optional<std::string> main = PackageMain(x)) {
      const std::string y = files::JoinPath(x, *main);
      // "main" may contain ".." and lead out of `x`, so the joined path is checked anew.
      if (!Admissible(y)) {
        return Fail("Invalid module ({}): outside the module folders", y);
      }
      Found f = LoadAsFile(y);
      if (!f || *f) {
        return f;
      }
      return LoadIndex(y);
    }
    return LoadIndex(x);
  }

  // The non-empty "main" text of the directory's package.json, when it has
  // one; anything else counts as no package.json.
  std::optional<std::string> PackageMain(const std::string& x) {
    Result<std::string> text = registry_.Load(files::JoinPath(x, "package.json"));
    if (!text) {
      return std::nullopt;
    }
    const nlohmann::json doc = canonical_json::ParseOrDiscarded(*text);
    if (!doc.is_object()) {
      return std::nullopt;
    }
    // Points into `doc`, which stays alive until the text is copied out at the end.
    const nlohmann::json* main = nullptr;
    // An exact "main" wins over other spellings: {"MAIN": "a", "main": "b"} gives "b". Without
    // one, the first spelling met that differs only in case is taken.
    for (const auto& [k, v] : doc.items()) {
      if (k == "main") {
        main = &v;
        break;
      }
      if (main == nullptr && strings::EqualFold(k, "main")) {
        main = &v;
      }
    }
    if (main == nullptr || !main->is_string() || main->get<std::string>().empty()) {
      return std::nullopt;
    }
    return main->get<std::string>();
  }

  // Searches the global folders in order, then a "node_modules" folder in the starting directory
  // and in each directory above it.
  Found LoadNodeModules(const std::string& c, const std::string& start) {
    for (const std::string& folder : registry_.global_folders()) {
      const std::string candidate = files::JoinPath(folder, c);
      // A cleaned bare name can still begin with "..": "m/../../../etc/x" becomes "../../etc/x",
      // which joined to "/opt/modules" gives "/etc/x". That ends the whole request and does not
      // move on to the next folder.
      if (!Inside(files::CleanPath(candidate), files::CleanPath(folder))) {
        return Fail("Invalid module ({}): outside the module folders", c);
      }
      Found f = LoadAsFileOrDirectory(candidate, /*explicit_path=*/false);
      if (!f || *f) {
        return f;
      }
    }
    std::string d = start;
    for (;;) {
      // A directory that is itself called "node_modules" is searched directly, not through a
      // second "node_modules" below it.
      const bool is_node_modules = files::BaseName(d) == "node_modules";
      const std::string folder = is_node_modules ? d : files::JoinPath(d, "node_modules");
      Found f = LoadAsFileOrDirectory(files::JoinPath(folder, c), /*explicit_path=*/false);
      if (!f || *f) {
        return f;
      }
      if (d == "..") {
        break;
      }
      const std::string parent = files::DirName(d);
      // At the top DirName gives back its own argument; without this test the loop would not end.
      if (parent == d) {
        break;
      }
      d = parent;
    }
    return std::optional<vm::Object>();
  }

  Found LoadModule(const std::string& f) {
    if (const auto it = state_.modules.find(f); it != state_.modules.end()) {
      return std::optional<vm::Object>(it->second);  // still loading: cycles end here
    }
    // Applies the folder check to the final file name, after suffixes and index names have been
    // added.
    if (!Admissible(f)) {
      return Fail("Invalid module ({}): outside the module folders", f);
    }
    vm::Object module = NewModule();
    // Must come before the run: when a.js requires b.js and b.js requires a.js, the inner request
    // finds this entry and gets the exports filled so far.
    state_.modules.insert_or_assign(f, module);
    Status s = RunModule(f, module);
    if (!s) {
      // Dropping the entry lets a module that threw run again at the next request, and leaves no
      // trace of candidates that do not exist.
      state_.modules.erase(f);
      if (s.error().is(ModuleFileDoesNotExistError)) {
        return std::optional<vm::Object>();
      }
      return Fail(s.error());
    }
    return std::optional<vm::Object>(module);
  }

  // Runs in two stages: executing the script only produces the wrapper function, and calling that
  // function runs the module's body. Values stay in Rooted holders because the engine's garbage
  // collector may run during these calls.
  Status RunModule(const std::string& f, const vm::Object& module) {
    Result<vm::Program> program = registry_.CompiledSource(rt_, f);
    if (!program) {
      return Fail(program.error());
    }
    JS::RootedScript script(cx_, rt_.ScriptFor(*program));
    JS::RootedValue fn(cx_);
    if (!script || !JS_ExecuteScript(cx_, script, &fn)) {
      return Fail(vm::PendingError(cx_, false));
    }
    // The result is not a function when the module's text closes the wrapper early and ends on
    // another expression.
    if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
      return Fail(InvalidModule(f));
    }
    JS::RootedValue mod(cx_);
    JS::RootedValue exports(cx_);
    JS::RootedValue req(cx_);
    JS::RootedObject global(cx_, rt_.global());
    if (!vm::ValueAccess::Unwrap(cx_, module.value(), &mod)) {
      return Fail(vm::PendingError(cx_, false));
    }
    JS::RootedObject mod_obj(cx_, &mod.toObject());
    // `require` is taken from the global object at this moment, so a module receives whatever
    // function stands there when it is loaded.
    if (!JS_GetProperty(cx_, mod_obj, "exports", &exports) || !JS_GetProperty(cx_, global, "require", &req)) {
      return Fail(vm::PendingError(cx_, false));
    }
    JS::RootedValueArray<3> args(cx_);
    args[0].set(exports);
    args[1].set(req);
    args[2].set(mod);
    JS::RootedValue rval(cx_);
    // `this` in the module body is its exports object, as in Node. The return value is ignored;
    // results travel through the module object.
    if (!JS::Call(cx_, exports, fn, args, &rval)) {
      return Fail(vm::PendingError(cx_, false));
    }
    return Ok();
  }

  Registry& registry_;
  vm::Runtime& rt_;
  JSContext* cx_;
  RequireModule::State& state_;
};

}  // namespace

RequireModule::RequireModule(std::shared_ptr<Registry> registry, vm::Runtime& runtime)
    : registry_(std::move(registry)), runtime_(runtime), state_(std::make_shared<State>()) {}

Result<vm::Value> RequireModule::Require(std::string_view path) {
  Resolver resolver(*registry_, runtime_, *state_);
  Result<vm::Object> module = resolver.Resolve(path);
  if (!module) {
    return Fail(module.error());
  }
  // Read after loading, so a module that assigned a new value to `module.exports` is seen with
  // that value; inside a cycle it is the unfinished one.
  return module->GetValue("exports");
}

namespace {

bool RequireNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* module = static_cast<RequireModule*>(vm::NativeData(args));
  // A call without arguments looks up the name "undefined", as script conversion of a missing
  // argument would give.
  std::string name = "undefined";
  if (args.length() > 0 && !vm::ToUtf8(cx, args[0], &name)) {
    // Returning false tells the engine that the call failed, with the exception left pending by
    // the conversion.
    return false;
  }
  Result<vm::Value> exports = module->Require(name);
  if (!exports) {
    return vm::RaiseError(cx, exports.error());
  }
  return vm::ValueAccess::Unwrap(cx, *exports, args.rval());
}

}  // namespace

std::shared_ptr<RequireModule> Enable(std::shared_ptr<Registry> registry, vm::Runtime& runtime) {
  auto module = std::make_shared<RequireModule>(std::move(registry), runtime);
  // The function defined below holds only a raw pointer to the module, so the runtime must keep
  // the module alive.
  runtime.Attach(module);
  JSContext* cx = runtime.cx();
  JS::RootedObject global(cx, runtime.global());
  vm::DefineNativeWithData(cx, global, "require", RequireNative, 1, module.get());
  return module;
}

// Goes through the global `require`, not a RequireModule, so it follows a replacement made by a
// script or by a later Enable.
Result<vm::Value> Require(vm::Runtime& runtime, std::string_view name) {
  JSContext* cx = runtime.cx();
  JS::RootedObject global(cx, runtime.global());
  JS::RootedValue req(cx);
  if (!JS_GetProperty(cx, global, "require", &req)) {
    return Fail(vm::PendingError(cx, false));
  }
  if (!req.isObject() || !JS::IsCallable(&req.toObject())) {
    vm::ThrowTypeError(cx, "Please enable require for this runtime using new(require.Require).Enable(runtime)");
    return Fail(vm::PendingError(cx, false));
  }
  JS::RootedValueArray<1> args(cx);
  args[0].setString(vm::NewString(cx, name));
  JS::RootedValue rval(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, req, args, &rval)) {
    return Fail(vm::PendingError(cx, false));
  }
  return vm::ValueAccess::Wrap(cx, rval);
}

}  // namespace tarvo::require
