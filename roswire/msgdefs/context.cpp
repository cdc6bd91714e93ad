// The registries of a context, loading by full name and the MD5 sums.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "corelib/strings/strings.h"
#include "roswire/msgdefs/context.h"

namespace tarvo::msgdefs {

namespace {

// Returns the whole contents or an error that names the path; an empty file gives an empty text,
// not an error. The descriptor is closed on each way out after a successful open.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail("open {}: {}", path, std::error_code(errno, std::generic_category()).message());
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, since close may overwrite errno before the message is made.
      const int err = errno;
      ::close(fd);
      return Fail("read {}: {}", path, std::error_code(err, std::generic_category()).message());
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Replaces the registry with a changed copy instead of editing it in place. Snapshots handed out
// by GetMsgs, GetSrvs and GetActions thus stay unchanged and can be read without a lock. A name
// already present gets the new spec, and each call costs a copy of the whole map.
template <class Spec>
void Register(core::SharedMutex& mu, std::shared_ptr<const Registry<Spec>>& registry, const std::string& name,
              std::shared_ptr<const Spec> spec) TARVO_NO_THREAD_SAFETY_ANALYSIS /* the caller names the lock */ {
  core::WriterLock lock(mu);
  // Copied under the writer lock: two writers that copied the same old map would otherwise lose
  // one of the entries.
  auto next = std::make_shared<Registry<Spec>>(*registry);
  (*next)[name] = std::move(spec);
  registry = std::move(next);
}

// The registry is passed by reference so that the pointer itself is read under the lock; copying
// it in the caller would race with Register. An unknown name gives null.
template <class Spec>
std::shared_ptr<const Spec> Find(core::SharedMutex& mu, const std::shared_ptr<const Registry<Spec>>& registry,
                                 std::string_view name) TARVO_NO_THREAD_SAFETY_ANALYSIS /* as above */ {
  core::ReaderLock lock(mu);
  const auto it = registry->find(name);
  return it == registry->end() ? nullptr : it->second;
}

// For the chain "p/A", "p/B" and the last name "p/A" the text is "p/A -> p/B -> p/A".
std::string ChainText(const std::vector<std::string>& chain, std::string_view last) {
  std::string out;
  for (const std::string& name : chain) {
    out += name + " -> ";
  }
  out += last;
  return out;
}

}  // namespace

void PkgContext::RegisterMsg(const std::string& full_name, std::shared_ptr<const MsgSpec> spec) {
  Register(msgRegistryLock_, msgRegistry_, full_name, std::move(spec));
}

void PkgContext::RegisterSrv(const std::string& full_name, std::shared_ptr<const SrvSpec> spec) {
  Register(srvRegistryLock_, srvRegistry_, full_name, std::move(spec));
}

void PkgContext::RegisterAction(const std::string& full_name, std::shared_ptr<const ActionSpec> spec) {
  Register(actRegistryLock_, actRegistry_, full_name, std::move(spec));
}

// The lock covers only the copying of the pointer. The caller holds a snapshot, which does not
// show later registrations.
std::shared_ptr<const Registry<MsgSpec>> PkgContext::GetMsgs() const {
  core::ReaderLock lock(msgRegistryLock_);
  return msgRegistry_;
}

std::shared_ptr<const Registry<SrvSpec>> PkgContext::GetSrvs() const {
  core::ReaderLock lock(srvRegistryLock_);
  return srvRegistry_;
}

std::shared_ptr<const Registry<ActionSpec>> PkgContext::GetActions() const {
  core::ReaderLock lock(actRegistryLock_);
  return actRegistry_;
}

// Starts an empty chain, for a load that is not nested in another one.
Result<std::shared_ptr<const MsgSpec>> PkgContext::LoadMsg(std::string_view full_name) {
  Chain chain;
  return LoadMsg(full_name, chain);
}

// Looks in the registry, then reads the file the path map gives for the name, and registers the
// result for the next call. A failed load registers nothing, so a later call tries again. No
// registry lock is held while reading and parsing, so two threads may load the same name; the
// later registration then stands.
Result<std::shared_ptr<const MsgSpec>> PkgContext::LoadMsg(std::string_view full_name, Chain& chain) {
  if (auto spec = Find(msgRegistryLock_, msgRegistry_, full_name)) {
    return spec;
  }
  const auto path = msgPathMap_.find(std::string(full_name));
  if (path == msgPathMap_.end()) {
    return Fail("message definition of `{}` is not found", full_name);
  }
  Result<std::string> text = ReadWholeFile(path->second);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  // The chain is handed on so that messages nested in this one are checked against the types
  // already being worked on.
  auto spec = LoadMsgFromString(*text, full_name, chain);
  if (!spec) {
    return Fail(std::move(spec.error()));
  }
  RegisterMsg(std::string(full_name), *spec);
  return spec;
}

// Goes straight to the path map, so the file is read on each call.
Result<std::shared_ptr<const SrvSpec>> PkgContext::LoadSrv(std::string_view full_name) {
  const auto path = srvPathMap_.find(std::string(full_name));
  if (path == srvPathMap_.end()) {
    return Fail("service definition of `{}` is not found", full_name);
  }
  return LoadSrvFromFile(path->second, full_name);
}

// The same steps as for a message, with the actions' own registry, lock and path map.
Result<std::shared_ptr<const ActionSpec>> PkgContext::LoadAction(std::string_view full_name) {
  if (auto spec = Find(actRegistryLock_, actRegistry_, full_name)) {
    return spec;
  }
  const auto path = actionPathMap_.find(std::string(full_name));
  if (path == actionPathMap_.end()) {
    return Fail("action definition of `{}` is not found", full_name);
  }
  auto spec = LoadActionFromFile(path->second, full_name);
  if (!spec) {
    return Fail(std::move(spec.error()));
  }
  RegisterAction(std::string(full_name), *spec);
  return spec;
}

// The caller gives the path; neither the registry nor the path map is consulted for this name.
Result<std::shared_ptr<const MsgSpec>> PkgContext::LoadMsgFromFile(const std::string& path,
                                                                    std::string_view full_name) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return LoadMsgFromString(*text, full_name);
}

Result<std::shared_ptr<const SrvSpec>> PkgContext::LoadSrvFromFile(const std::string& path,
                                                                    std::string_view full_name) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return LoadSrvFromString(*text, full_name);
}

Result<std::shared_ptr<const ActionSpec>> PkgContext::LoadActionFromFile(const std::string& path,
                                                                          std::string_view full_name) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return LoadActionFromString(*text, full_name);
}

// A new chain for each call, so sums remembered in it are not carried over to later calls.
Result<std::string> PkgContext::ComputeMD5Text(const MsgSpec& spec) {
  Chain chain;
  return ComputeMD5Text(spec, chain);
}

Result<std::string> PkgContext::ComputeMD5Text(const MsgSpec& spec, Chain& chain) {
  // A type that is its own ancestor would recurse without end. Only ancestors count: the same type
  // used in two fields side by side is allowed, since its name is removed again when it is done.
  if (std::find(chain.names.begin(), chain.names.end(), spec.FullName) != chain.names.end()) {
    return Fail("message {} contains itself: {}", spec.FullName, ChainText(chain.names, spec.FullName));
  }
  // Checked before the name is added, so the chain never holds more than kMaxNestingDepth names
  // from here, and a long chain of distinct types cannot use up the stack.
  if (chain.names.size() >= kMaxNestingDepth) {
    return Fail("message nesting deeper than {} levels: {}", kMaxNestingDepth,
                ChainText(chain.names, spec.FullName));
  }
  std::string text;
  for (const Constant& c : spec.Constants) {
    text += fmt::format("{} {}={}\n", c.Type, c.Name, c.ValueText);
  }
  chain.names.push_back(spec.FullName);
  for (const Field& f : spec.Fields) {
    // A field without a package has no definition to load and goes in as its own text.
    if (f.Package.empty()) {
      text += f.String();
      text += '\n';
      continue;
    }
    const std::string nested_name = fmt::format("{}/{}", f.Package, f.Type);
    auto known = chain.sums.find(nested_name);
    // A type met before in this chain is not worked out again: in geometry_msgs/Twist, Vector3 is
    // summed for the first vector and looked up for the second.
    if (known == chain.sums.end()) {
      // The lambda brings a failed load and a failed nested text to one place, so that the name is
      // removed from the chain once for both.
      Result<std::string> nested_text = [&]() -> Result<std::string> {
        auto nested = LoadMsg(nested_name, chain);
        if (!nested) {
          return Fail(std::move(nested.error()));
        }
        return ComputeMD5Text(**nested, chain);
      }();
      if (!nested_text) {
        // The chain belongs to the caller, so the name must go on failure as well; left in, it
        // would make a later use of this type look like a cycle.
        chain.names.pop_back();
        return Fail(std::move(nested_text.error()));
      }
      // The iterator is taken anew from emplace, as the recursion may have added other sums since
      // the lookup.
      known = chain.sums.emplace(nested_name, strings::Md5Hex(*nested_text)).first;
    }
    // The sum stands in place of the type's name, so a change deep inside a nested message changes
    // the sums of the messages around it.
    text += fmt::format("{} {}\n", known->second, f.Name);
  }
  chain.names.pop_back();
  // Line breaks at both ends are not part of the summed text, while those between lines are:
  // "a\nb\n" becomes "a\nb". A message with no constants and no fields has an empty text, which is
  // summed as such.
  const std::size_t first = text.find_first_not_of('\n');
  if (first == std::string::npos) {
    return std::string();
  }
  return text.substr(first, text.find_last_not_of('\n') - first + 1);
}

Result<std::string> PkgContext::ComputeMsgMD5(const MsgSpec& spec) {
  Result<std::string> text = ComputeMD5Text(spec);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return strings::Md5Hex(*text);
}

Result<std::string> PkgContext::ComputeSrvMD5(const SrvSpec& spec) {
  Result<std::string> request = ComputeMD5Text(*spec.Request);
  if (!request) {
    return Fail(std::move(request.error()));
  }
  Result<std::string> response = ComputeMD5Text(*spec.Response);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  // The two texts are joined with nothing between them: "x" and "y" are summed as "xy". A
  // separator would change the sum, and peers compare sums when they connect.
  return strings::Md5Hex(*request + *response);
}

Result<std::string> PkgContext::ComputeActionMD5(const ActionSpec& spec) {
  std::string joined;
  // Goal, feedback, result: the order is part of the sum and must not be changed. The loop goes
  // over addresses, so the shared pointers are not copied.
  for (const auto* part : {&spec.ActionGoal, &spec.ActionFeedback, &spec.ActionResult}) {
    Result<std::string> text = ComputeMD5Text(**part);
    if (!text) {
      return Fail(std::move(text.error()));
    }
    joined += *text;
  }
  return strings::Md5Hex(joined);
}

}  // namespace tarvo::msgdefs
