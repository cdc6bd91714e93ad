/*
 * Installs handlers on a RobotDouble that act out data acquisition over one mutex-guarded State.
 * AcquireData files the scripted results in the store and starts a status script under a new
 * request id, GetStatus steps through that script, and QueryStoredCaptures filters the store and
 * sends one serialised response cut into chunks. Setters shape the answers to later calls, and the
 * recorded requests are handed out as copies. The handlers and the returned model hold State by
 * shared_ptr, so it stays alive until the last of them is gone.
 */
#include "testing/spot/robot_double_acquisition.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/data_acquisition.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

namespace api = bosdyn::api;

struct AcquisitionModel::State {
  mutable core::Mutex mu;
  // With this default, a capture started before any ScriptStatuses reports complete at its first
  // GetStatus.
  std::vector<int> statuses TARVO_GUARDED_BY(mu) = {api::GetAcquisitionStatusResponse::STATUS_COMPLETE};
  int acquire_status TARVO_GUARDED_BY(mu) = api::AcquireDataResponse::STATUS_OK;
  api::GetServiceInfoResponse info TARVO_GUARDED_BY(mu);
  // Each started capture's remaining statuses, by request id.
  std::map<std::string, std::vector<int>> running TARVO_GUARDED_BY(mu);
  // Raised before use, so the first capture is "request-1".
  int next_request TARVO_GUARDED_BY(mu) = 0;
  std::vector<api::AcquireDataRequest> requests TARVO_GUARDED_BY(mu);

  std::vector<api::QueryStoredCaptureResult> stored TARVO_GUARDED_BY(mu);
  // The next id to give out, so the highest one in the store is next_id - 1.
  std::uint64_t next_id TARVO_GUARDED_BY(mu) = 1;
  std::size_t chunk_size TARVO_GUARDED_BY(mu) = 64 * 1024;
  std::string corrupt TARVO_GUARDED_BY(mu);
  bool corrupt_next TARVO_GUARDED_BY(mu) = false;
  std::vector<std::uint64_t> queries TARVO_GUARDED_BY(mu);
  std::vector<api::QueryStoredCapturesRequest> store_requests TARVO_GUARDED_BY(mu);
  std::map<std::string, std::vector<api::QueryStoredCaptureResult>> capture_results TARVO_GUARDED_BY(mu);
  api::LiveDataResponse live TARVO_GUARDED_BY(mu);
  std::vector<api::LiveDataRequest> live_requests TARVO_GUARDED_BY(mu);
  std::size_t status_calls TARVO_GUARDED_BY(mu) = 0;

  // Files the results a capture of the request leaves in the store.
  void StoreCaptureResults(const api::AcquireDataRequest& request) TARVO_REQUIRES(mu) {
    // Names without scripted results are skipped, and a name listed twice in the request files its
    // results twice.
    for (const auto& capture : request.acquisition_requests().data_captures()) {
      const auto it = capture_results.find(capture.name());
      if (it == capture_results.end()) {
        continue;
      }
      // Iterates by copy, so the scripted results stay unchanged and the next capture can file
      // them again under fresh ids. With next_id at 5, two results get 5 and 6 and leave 7.
      for (api::QueryStoredCaptureResult result : it->second) {
        // Only the two names are overwritten; whatever else the scripted action id holds is kept.
        auto* action = result.mutable_data_id()->mutable_action_id();
        action->set_action_name(request.action_id().action_name());
        action->set_group_name(request.action_id().group_name());
        result.mutable_data_id()->set_id(next_id++);
        stored.push_back(std::move(result));
      }
    }
  }
};

namespace {

// The cursor is inclusive: captures_from_id 3 lets results 3 and 4 through and drops 2. When the
// query names actions, one of them must equal the result's action name and group name both; naming
// none accepts every action.
bool Matches(const api::QueryStoredCaptureResult& result, const api::DataQueryParams& query) {
  if (result.data_id().id() < query.captures_from_id()) {
    return false;
  }
  if (query.action_ids().empty()) {
    return true;
  }
  const auto& mine = result.data_id().action_id();
  for (const auto& wanted : query.action_ids()) {
    if (wanted.action_name() == mine.action_name() && wanted.group_name() == mine.group_name()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<AcquisitionModel> AcquisitionModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  robot.Handle("/bosdyn.api.DataAcquisitionService/AcquireData", [state](const RobotDouble::Call& call) {
    api::AcquireDataRequest request;
    (void)call.Request(request);
    api::AcquireDataResponse response;
    const core::MutexLock held(state->mu);
    state->requests.push_back(request);
    // Results are filed when the capture starts, not when its script ends, so a query can find
    // them while GetStatus still reports an earlier status.
    state->StoreCaptureResults(request);
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    // SetAcquireStatus changes only this field: the results are filed and a request id is issued
    // whatever the status is.
    response.set_status(static_cast<api::AcquireDataResponse::Status>(state->acquire_status));
    const std::string id = "request-" + std::to_string(++state->next_request);
    response.set_request_id(id);
    // Each capture gets its own copy of the script, so a later ScriptStatuses does not disturb
    // captures already running.
    state->running[id] = state->statuses;
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionService/GetStatus", [state](const RobotDouble::Call& call) {
    api::GetAcquisitionStatusRequest request;
    (void)call.Request(request);
    api::GetAcquisitionStatusResponse response;
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    const core::MutexLock held(state->mu);
    ++state->status_calls;
    auto it = state->running.find(request.request_id());
    // A capture started with an empty script is answered like an unknown id, which also keeps
    // front() below from being called on an empty vector.
    if (it == state->running.end() || it->second.empty()) {
      response.set_status(api::GetAcquisitionStatusResponse::STATUS_REQUEST_ID_DOES_NOT_EXIST);
      return RobotDouble::Reply::Of(response);
    }
    response.set_status(static_cast<api::GetAcquisitionStatusResponse::Status>(it->second.front()));
    // The last status is kept so that it repeats: a script of A, B, C answers A, B, C, C and so
    // on.
    if (it->second.size() > 1) {
      it->second.erase(it->second.begin());
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionService/GetServiceInfo", [state](const RobotDouble::Call&) {
    const core::MutexLock held(state->mu);
    // Sent exactly as SetServiceInfo left it, header included.
    return RobotDouble::Reply::Of(state->info);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionService/GetLiveData", [state](const RobotDouble::Call& call) {
    api::LiveDataRequest request;
    (void)call.Request(request);
    const core::MutexLock held(state->mu);
    state->live_requests.push_back(std::move(request));
    return RobotDouble::Reply::Of(state->live);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionStoreService/QueryMaxCaptureId", [state](const RobotDouble::Call&) {
    api::QueryMaxCaptureIdResponse response;
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    const core::MutexLock held(state->mu);
    // Gives 0 while nothing has been stored, as ids start at 1.
    response.set_max_capture_id(state->next_id - 1);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionStoreService/QueryStoredCaptures", [state](const RobotDouble::Call& call) {
    api::QueryStoredCapturesRequest request;
    (void)call.Request(request);
    std::string bytes;
    std::size_t chunk_size = 0;
    {
      // The lock covers the recording and the building of bytes; chunk_size is copied out so that
      // the cutting below can run without it.
      const core::MutexLock held(state->mu);
      state->queries.push_back(request.query().captures_from_id());
      state->store_requests.push_back(request);
      chunk_size = state->chunk_size;
      // A flag marks the pending replacement, not the content of corrupt, so empty bytes can be
      // scripted too. It is cleared here, so only one answer is affected.
      if (state->corrupt_next) {
        state->corrupt_next = false;
        bytes = state->corrupt;
      } else {
        api::QueryStoredCapturesResponse response;
        response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
        for (const auto& result : state->stored) {
          if (Matches(result, request.query())) {
            *response.add_results() = result;
          }
        }
        bytes = response.SerializeAsString();
      }
    }
    std::vector<api::DataChunk> chunks;
    // With chunk_size 16, 40 bytes go out as pieces of 16, 16 and 8, each naming 40 as the total.
    // Empty bytes give no piece at all, hence an empty stream.
    for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
      api::DataChunk chunk;
      chunk.set_total_size(bytes.size());
      chunk.set_data(bytes.substr(at, chunk_size));
      chunks.push_back(std::move(chunk));
    }
    // These pointers refer into chunks, so they are taken only once chunks has stopped growing, as
    // push_back could move its elements.
    std::vector<const google::protobuf::MessageLite*> out;
    for (const auto& c : chunks) {
      out.push_back(&c);
    }
    return RobotDouble::Reply::Stream(out);
  });
  {
    // The handlers are installed by now and may already be running, so this write needs the lock
    // as well.
    const core::MutexLock held(state->mu);
    state->live.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
  }
  return std::make_shared<AcquisitionModel>(state);
}

// Replaces what was set for this name before; an empty vector makes the capture store nothing.
void AcquisitionModel::SetCaptureResults(std::string capture, std::vector<api::QueryStoredCaptureResult> results) {
  const core::MutexLock held(state_->mu);
  state_->capture_results[std::move(capture)] = std::move(results);
}

void AcquisitionModel::SetLiveData(const api::LiveDataResponse& answer) {
  const core::MutexLock held(state_->mu);
  state_->live = answer;
}

std::vector<api::LiveDataRequest> AcquisitionModel::LiveDataRequests() const {
  const core::MutexLock held(state_->mu);
  return state_->live_requests;
}

std::vector<api::QueryStoredCapturesRequest> AcquisitionModel::StoreRequests() const {
  const core::MutexLock held(state_->mu);
  return state_->store_requests;
}

// Counts polls for unknown request ids too, as the counter goes up before the lookup.
std::size_t AcquisitionModel::StatusCalls() const {
  const core::MutexLock held(state_->mu);
  return state_->status_calls;
}

void AcquisitionModel::ScriptStatuses(std::vector<int> statuses) {
  const core::MutexLock held(state_->mu);
  state_->statuses = std::move(statuses);
}

void AcquisitionModel::SetAcquireStatus(int status) {
  const core::MutexLock held(state_->mu);
  state_->acquire_status = status;
}

void AcquisitionModel::SetServiceInfo(const api::GetServiceInfoResponse& info) {
  const core::MutexLock held(state_->mu);
  state_->info = info;
}

// An id already set in result is overwritten. Ids come from the same counter as those of captures,
// so the store stays in increasing id order.
std::uint64_t AcquisitionModel::Store(api::QueryStoredCaptureResult result) {
  const core::MutexLock held(state_->mu);
  const std::uint64_t id = state_->next_id++;
  result.mutable_data_id()->set_id(id);
  state_->stored.push_back(std::move(result));
  return id;
}

// A size of 0 becomes 1, because the loop that cuts the answer steps by this size and would not
// advance with 0.
void AcquisitionModel::SetChunkSize(std::size_t size) {
  const core::MutexLock held(state_->mu);
  state_->chunk_size = std::max<std::size_t>(size, 1);
}

// A second call before the next query replaces the bytes; still only one answer is affected.
void AcquisitionModel::CorruptNextAnswer(std::string bytes) {
  const core::MutexLock held(state_->mu);
  state_->corrupt = std::move(bytes);
  state_->corrupt_next = true;
}

std::vector<api::AcquireDataRequest> AcquisitionModel::Requests() const {
  const core::MutexLock held(state_->mu);
  return state_->requests;
}

std::vector<std::uint64_t> AcquisitionModel::Queries() const {
  const core::MutexLock held(state_->mu);
  return state_->queries;
}

}  // namespace tarvo::testing
