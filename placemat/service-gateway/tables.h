// The service gateway's two shared tables: the receivers that can be called
// now (at most one per project, callsign and subsystem, each with the
// channels through which callers hand it work) and the calls in flight,
// keyed by transaction id, each with the channel on which the receiver's
// answers travel back towards its caller.
//
// Locks: a task that needs both takes liveTransactionsLock first; the
// streams never hold both. A transaction's `response` is sent on only under
// liveTransactionsLock (read lock by the receiver streams) and closed only
// under its write lock, in the same step as the entry's removal, so no send
// meets a closed channel and each channel is closed once. Whoever sends a
// reason on a receiver's `hup` holds the write lock of
// connectedReceiversLock until the receiver's "done" has arrived or the wait
// for it has ended; the receiver then removes its own entry without the lock.
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corelib-shared/time/v1/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "placemat/service-gateway/handoff.h"
#include "protoshelf/placemat/v1/placemat.pb.h"
#include "protoshelf/uri/v1/uri.pb.h"

namespace tarvo::placemat::service_gateway {

namespace pb = ::placemat::v1;

// One answer on its way to a caller; never changed once made.
using ResponseMessage = std::shared_ptr<const pb::ResponseChannelMessage>;

// How long each hand-over through a table record's channel may wait. To a
// receiver's stream, that is its own wait (Handoff): from when its steps
// have come to the item.
inline constexpr std::chrono::milliseconds kFeedReceiverLimit{50};   // caller -> receiver's channels
inline constexpr std::chrono::milliseconds kAnswerLimit{50};         // receiver -> transaction's response
inline constexpr std::chrono::milliseconds kHangUpLimit{1000};       // reason onto the old receiver's hup
inline constexpr std::chrono::milliseconds kDoneLimit{1000};         // "done" back from the old receiver
inline constexpr std::chrono::milliseconds kDoneOfferLimit{50};      // a hung-up receiver offers "done"

inline constexpr std::string_view kKickedByReplacement = "kicked by replacement";
inline constexpr std::string_view kServerShuttingDown = "server is shutting down";
inline constexpr std::string_view kHangUpDone = "done";

// The project, callsign and subsystem a stream's caller named in its metadata.
struct CallContext {
  std::string project = {};
  std::string callsign = {};
  std::string subsystem = {};
};

// Reads "r-cs", "r-p" and "r-s" of the incoming metadata, each of which must
// hold exactly one value.
Result<CallContext> getInfoFromContext(const Context& ctx);

// The key of a transaction: the call's uid and the project of the stream the
// message travels on, so that an answer reaches only a caller of the
// receiver's own project.
struct txid {
  pb::UIDVersion version = pb::HEADER_HASH_RAND;
  std::string hash = {};
  std::string projectID = {};

  auto operator<=>(const txid&) const = default;
};

// The key of a uid (absent: version 0 and an empty hash) on a stream of the project.
txid MakeTxid(const pb::ServiceCallUID* uid, std::string_view project);

// Where items for a receiver's stream are offered: each offer is posted to
// the stream's steps at once, and its giver waits for the outcome outside
// the channel (Feed), so that givers to one receiver never wait for each
// other.
template <class T>
using OfferChannel = Channel<std::shared_ptr<Handoff<T>>>;

struct connectedReceiverRecord {
  // The hang-up: a reason in ("kicked by replacement", "server is shutting
  // down"), taken only by the stream's loop; "done" back on hupDone once the
  // stream has left the table.
  std::shared_ptr<Channel<std::string>> hup = std::make_shared<Channel<std::string>>(0);
  std::shared_ptr<Channel<std::string>> hupDone = std::make_shared<Channel<std::string>>(0);
  std::shared_ptr<OfferChannel<pb::ServiceRequests>> requests = std::make_shared<OfferChannel<pb::ServiceRequests>>(0);
  std::shared_ptr<OfferChannel<pb::ServiceRequestChunks>> requestChunks =
      std::make_shared<OfferChannel<pb::ServiceRequestChunks>>(0);
  std::shared_ptr<OfferChannel<pb::RequestCancellations>> cancellations =
      std::make_shared<OfferChannel<pb::RequestCancellations>>(0);
  std::uint32_t metric = 1;
};

struct liveTransactionRecord {
  std::string endpoint;
  std::string project;
  std::string callsign;
  std::string subsystem;
  // The receiver's answers for this call; served by the forwarding into the
  // caller's queue once the call is routed.
  std::shared_ptr<Channel<ResponseMessage>> response = std::make_shared<Channel<ResponseMessage>>(0);
  pb::ServiceResponseLevel responseLevel = pb::ALL;
  // Guarded by liveTransactionsLock; zero until an answer counted as progress.
  time::TimePoint lastResponse{};
  time::TimePoint started{};
};

// Hands message to a transaction's response, on parent: at once when the
// forwarding takes no other answer, otherwise within limit of waiting for
// it. The limit is for that wait alone, never for the time this thread
// spends off its core on a busy machine. False when it was not taken.
bool HandToResponse(Channel<ResponseMessage>& response, const Context& parent, ResponseMessage message,
                    std::chrono::milliseconds limit);

// A new record for a call to the target, started now on the first-generation
// agent clock. The endpoint is the target's canonical text with the scheme
// written as its name and no query.
std::shared_ptr<liveTransactionRecord> NewTransactionRecord(const ::uri::v1::TarvoURI& target);

using ReceiverMap = std::map<
    std::string,
    std::map<std::string, std::map<std::string, std::shared_ptr<connectedReceiverRecord>, std::less<>>, std::less<>>,
    std::less<>>;

// A receiver lookup: the record, or the first level that had no entry.
struct ReceiverLookup {
  std::shared_ptr<connectedReceiverRecord> record = {};
  std::string_view missingLevel = {};  // "project", "callsign" or "subsystem"
  std::string missingValue = {};
};

// What became of an answer handed to its transaction.
enum class AnswerHandOver { kHanded, kNoTransaction, kNobodyListening };

class Tables {
 public:
  core::SharedMutex connectedReceiversLock;
  ReceiverMap connectedReceivers TARVO_GUARDED_BY(connectedReceiversLock);
  core::SharedMutex liveTransactionsLock;
  std::map<txid, std::shared_ptr<liveTransactionRecord>> liveTransactions TARVO_GUARDED_BY(liveTransactionsLock);

  ReceiverLookup FindReceiverLocked(std::string_view project, std::string_view callsign,
                                    std::string_view subsystem) const TARVO_REQUIRES_SHARED(connectedReceiversLock);
  // The read-locked lookup, for the routing of an item.
  ReceiverLookup FindReceiver(std::string_view project, std::string_view callsign, std::string_view subsystem)
      TARVO_EXCLUDES(connectedReceiversLock);
  void InsertReceiverLocked(const CallContext& key, std::shared_ptr<connectedReceiverRecord> record)
      TARVO_REQUIRES(connectedReceiversLock);
  // Removes the key's entry when it is own (a newer registration's is left),
  // dropping the callsign's and the project's maps once empty.
  void RemoveReceiverLocked(const CallContext& key, const connectedReceiverRecord* own)
      TARVO_REQUIRES(connectedReceiversLock);
  // The same for a stream that was hung up: the party that hung up holds
  // the write lock and waits for the stream's "done" meanwhile.
  void RemoveHungUpReceiver(const CallContext& key, const connectedReceiverRecord* own) TARVO_NO_THREAD_SAFETY_ANALYSIS;

  // Adds a record of each connected receiver of the project (of every
  // project when none is given) to out, under the read lock.
  void ListReceivers(std::optional<std::string_view> project, pb::ReceiverRecords& out)
      TARVO_EXCLUDES(connectedReceiversLock);

  // Hands one answer to the key's transaction, waiting at most limit for it
  // to be taken (HandToResponse), under the read lock of liveTransactionsLock.
  AnswerHandOver HandToTransaction(const txid& key, ResponseMessage message, std::chrono::milliseconds limit)
      TARVO_EXCLUDES(liveTransactionsLock);
  // Closes the key's `response` and removes the entry; false when there is none.
  bool CloseOutLocked(const txid& key) TARVO_REQUIRES(liveTransactionsLock);
};

}  // namespace tarvo::placemat::service_gateway
