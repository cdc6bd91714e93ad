// The remote configuration manager: one long-lived stream to the platform's
// configuration receiver, over which the agent registers the groups it is
// asked to manage, receives their contents and answers each push with an
// acknowledgement (applied, no change or failed). It also reports the host's
// and the agent's attributes once per start.
//
//   auto manager = remote::NewEdmundManager(ctx, log, local);
//   manager->ManageGroup(group_ctx, "agent-settings", handler);
//
// On a new stream only heartbeats go out (every 2 s) until the platform's
// first message of either kind; then every managed group is registered and
// later additions and removals follow in order. 10 s without any message from
// the platform ends the stream, which is opened again after a back-off.
// Settings are applied one at a time, in arrival order. A group name that
// arrives from the platform is only ever a key into the managed groups.
//
// In local mode (and when the address cannot be dialled) the manager never
// talks to the platform: ManageGroup is accepted and its registrations are
// discarded. Everything ends with the creation context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clientkit/common/dialer.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/config/group/remote_manager.h"

namespace tarvo::config::remote {

using namespace std::chrono_literals;

// The deepest nesting of a pushed item that is applied. A group's file holds
// each item two levels down ({"configitems": {"<key>": item}}) and is written
// and read back within the payload codecs' bound of 512 levels, so a deeper
// item could be answered as applied but never stored: it is refused with a
// failed acknowledgement instead.
inline constexpr std::size_t kMaxItemNestingDepth = 512 - 2;

// The timing and host facts of a manager; the defaults are the agent's.
struct EdmundOptions {
  std::chrono::milliseconds heartbeat_period = 2s;
  // A stream silent for this long is ended.
  std::chrono::milliseconds watchdog_period = 10s;
  // The longest a write to the stream (and the caller waiting on it) may take.
  std::chrono::milliseconds write_timeout = 1s;
  std::chrono::milliseconds attributes_timeout = 1s;
  std::chrono::milliseconds backoff_min = 100ms;
  std::chrono::milliseconds backoff_max = 10s;
  // Where the machine identifier is read, first readable file wins.
  std::vector<std::string> machine_id_paths = {"/var/lib/dbus/machine-id", "/etc/machine-id"};
  // Extra channel arguments, applied after the manager's own.
  std::vector<clientkit::common::DialOption> dial_options;
};

// Makes the manager, already started. The context's registry must hold the
// robot identity holder (Auther) and, unless local, the platform addresses
// (PlatformURI); the manager dials the gRPC address.
std::shared_ptr<RemoteConfigManager> NewEdmundManager(const Context& ctx, const logging::Logger& log, bool local,
                                                      EdmundOptions options = {});

// The factory the configuration manager is given (WithRemoteManager).
RemoteConfigManagerFactory EdmundManagerFactory(EdmundOptions options = {});

// How the manager reaches an address given as "host:port": plain text only
// towards a literal private IP address with a port, TLS otherwise (a host
// name always means TLS).
clientkit::common::Transport ConfigTransport(std::string_view host_port);

// The hardware fingerprint: lower-case hex MD5 of the first readable file's
// content with surrounding whitespace removed, or of nothing when no file can
// be read.
std::string MachineFingerprint(const std::vector<std::string>& paths);

}  // namespace tarvo::config::remote
