// The message-definition context: the ROS packages found under a list of
// package-path roots, their ".msg", ".srv" and ".action" files indexed by
// full name ("geometry_msgs/Pose"), and the registry of every definition
// parsed so far.
//
//   auto ctx = msgdefs::NewPkgContext({"/opt/ros/share", "/home/robot/ws/src"});
//   Result<std::shared_ptr<const msgdefs::MsgSpec>> pose = ctx->LoadMsg("geometry_msgs/Pose");
//
// A directory is a package when it holds an entry "package.xml"; the package
// name is that file's root element's child "name" (not the directory's
// name), and nothing below a package is searched. Definitions are indexed
// once, when the context is made; a message or action is parsed on its first
// load and then served from the registry, a service is read again on every
// LoadSrv. Parsing a definition loads the messages its fields refer to (for
// their MD5 sums) and registers everything it parsed: the request and
// response messages of a service ("<service>Request", "<service>Response")
// and the six messages of an action as well. A definition that fails to
// parse registers nothing.
//
// Any thread may use a context at any time; no lock is held while a file is
// read or parsed, so two threads loading one name may both parse it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "roswire/msgdefs/spec.h"

namespace tarvo::msgdefs {

// What a "package.xml" file tells: the text of the root element's direct
// child "name", untrimmed, possibly empty.
struct ROSPackage {
  std::string Name;
};

template <class Spec>
using Registry = std::map<std::string, std::shared_ptr<const Spec>, std::less<>>;

class PkgContext {
 public:
  PkgContext(const PkgContext&) = delete;
  PkgContext& operator=(const PkgContext&) = delete;

  // Store a spec under the full name, replacing an earlier one.
  void RegisterMsg(const std::string& full_name, std::shared_ptr<const MsgSpec> spec);
  void RegisterSrv(const std::string& full_name, std::shared_ptr<const SrvSpec> spec);
  void RegisterAction(const std::string& full_name, std::shared_ptr<const ActionSpec> spec);

  // The registered definition, else the indexed file parsed; fails with
  // "message definition of `<name>` is not found" (or "action definition
  // ...") when neither has the name.
  Result<std::shared_ptr<const MsgSpec>> LoadMsg(std::string_view full_name);
  Result<std::shared_ptr<const ActionSpec>> LoadAction(std::string_view full_name);
  // The indexed file, read and parsed on every call ("service definition of
  // `<name>` is not found").
  Result<std::shared_ptr<const SrvSpec>> LoadSrv(std::string_view full_name);

  // The file read whole and parsed; a read failure is returned as it is.
  Result<std::shared_ptr<const MsgSpec>> LoadMsgFromFile(const std::string& path, std::string_view full_name);
  Result<std::shared_ptr<const SrvSpec>> LoadSrvFromFile(const std::string& path, std::string_view full_name);
  Result<std::shared_ptr<const ActionSpec>> LoadActionFromFile(const std::string& path, std::string_view full_name);

  // Parse a definition, compute its MD5 sum and register it (with the
  // messages a service or action holds).
  Result<std::shared_ptr<const MsgSpec>> LoadMsgFromString(std::string_view text, std::string_view full_name);
  Result<std::shared_ptr<const SrvSpec>> LoadSrvFromString(std::string_view text, std::string_view full_name);
  Result<std::shared_ptr<const ActionSpec>> LoadActionFromString(std::string_view text,
                                                                 std::string_view full_name);

  // The registries as they stand: snapshots that later registrations do not
  // change. Hold one while iterating over it (auto msgs = ctx->GetMsgs();
  // for (... : *msgs)): a registration may free the registry's own.
  std::shared_ptr<const Registry<MsgSpec>> GetMsgs() const;
  std::shared_ptr<const Registry<SrvSpec>> GetSrvs() const;
  std::shared_ptr<const Registry<ActionSpec>> GetActions() const;

  // The MD5 text of a message: constants ("int32 X=1"), then built-in fields
  // as written ("float64[9] covariance"), then message fields as the nested
  // message's sum and the name; lines joined with "\n". A nested message is
  // loaded through this context. A message that contains itself, or nests
  // deeper than kMaxNestingDepth, fails.
  Result<std::string> ComputeMD5Text(const MsgSpec& spec);
  Result<std::string> ComputeMsgMD5(const MsgSpec& spec);
  // The MD5 of the request text followed by the response text.
  Result<std::string> ComputeSrvMD5(const SrvSpec& spec);
  // The MD5 of the ActionGoal, ActionFeedback and ActionResult texts in turn.
  Result<std::string> ComputeActionMD5(const ActionSpec& spec);

  // The indexed files, by full name. Filled when the context is made.
  const std::map<std::string, std::string>& msgPathMap() const { return msgPathMap_; }
  const std::map<std::string, std::string>& srvPathMap() const { return srvPathMap_; }
  const std::map<std::string, std::string>& actionPathMap() const { return actionPathMap_; }

 private:
  friend std::shared_ptr<PkgContext> NewPkgContext(const std::vector<std::string>& roots);
  PkgContext() = default;

  // One MD5 computation: the full names whose texts are being computed,
  // outermost first (a name met again is a message that contains itself),
  // and the sums of the nested messages finished so far, so that a message
  // used by many fields of a tree is hashed once per computation.
  struct Chain {
    std::vector<std::string> names;
    std::map<std::string, std::string, std::less<>> sums;
  };

  Result<std::shared_ptr<const MsgSpec>> LoadMsg(std::string_view full_name, Chain& chain);
  Result<std::shared_ptr<const MsgSpec>> LoadMsgFromString(std::string_view text, std::string_view full_name,
                                                           Chain& chain);
  Result<std::string> ComputeMD5Text(const MsgSpec& spec, Chain& chain);

  std::map<std::string, std::string> msgPathMap_;
  mutable core::SharedMutex msgRegistryLock_;
  std::shared_ptr<const Registry<MsgSpec>> msgRegistry_ TARVO_GUARDED_BY(msgRegistryLock_) =
      std::make_shared<const Registry<MsgSpec>>();

  std::map<std::string, std::string> srvPathMap_;
  mutable core::SharedMutex srvRegistryLock_;
  std::shared_ptr<const Registry<SrvSpec>> srvRegistry_ TARVO_GUARDED_BY(srvRegistryLock_) =
      std::make_shared<const Registry<SrvSpec>>();

  std::map<std::string, std::string> actionPathMap_;
  mutable core::SharedMutex actRegistryLock_;
  std::shared_ptr<const Registry<ActionSpec>> actRegistry_ TARVO_GUARDED_BY(actRegistryLock_) =
      std::make_shared<const Registry<ActionSpec>>();
};

// Indexes the definitions under the roots, in their order: a definition under
// a later root, or later in the lexical walk of one root, replaces an earlier
// one of the same full name. Discovery reports nothing: unreadable
// directories are skipped, a "package.xml" that does not parse ends the walk
// of its root, and symbolic links are never followed.
std::shared_ptr<PkgContext> NewPkgContext(const std::vector<std::string>& roots);

// The paths of one kind ("msg", "srv", "action") under the roots, by full name.
std::map<std::string, std::string> findPackages(std::string_view kind, const std::vector<std::string>& roots);

}  // namespace tarvo::msgdefs
