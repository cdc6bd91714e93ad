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
  std::vector<int> statuses TARVO_GUARDED_BY(mu) = {api::GetAcquisitionStatusResponse::STATUS_COMPLETE};
  int acquire_status TARVO_GUARDED_BY(mu) = api::AcquireDataResponse::STATUS_OK;
  api::GetServiceInfoResponse info TARVO_GUARDED_BY(mu);
  // Each started capture's remaining statuses, by request id.
  std::map<std::string, std::vector<int>> running TARVO_GUARDED_BY(mu);
  int next_request TARVO_GUARDED_BY(mu) = 0;
  std::vector<api::AcquireDataRequest> requests TARVO_GUARDED_BY(mu);

  std::vector<api::QueryStoredCaptureResult> stored TARVO_GUARDED_BY(mu);
  std::uint64_t next_id TARVO_GUARDED_BY(mu) = 1;
  std::size_t chunk_size TARVO_GUARDED_BY(mu) = 64 * 1024;
  std::string corrupt TARVO_GUARDED_BY(mu);
  bool corrupt_next TARVO_GUARDED_BY(mu) = false;
  std::vector<std::uint64_t> queries TARVO_GUARDED_BY(mu);
};

std::shared_ptr<AcquisitionModel> AcquisitionModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  robot.Handle("/bosdyn.api.DataAcquisitionService/AcquireData", [state](const RobotDouble::Call& call) {
    api::AcquireDataRequest request;
    (void)call.Request(request);
    api::AcquireDataResponse response;
    const core::MutexLock held(state->mu);
    state->requests.push_back(request);
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    response.set_status(static_cast<api::AcquireDataResponse::Status>(state->acquire_status));
    const std::string id = "request-" + std::to_string(++state->next_request);
    response.set_request_id(id);
    state->running[id] = state->statuses;
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionService/GetStatus", [state](const RobotDouble::Call& call) {
    api::GetAcquisitionStatusRequest request;
    (void)call.Request(request);
    api::GetAcquisitionStatusResponse response;
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    const core::MutexLock held(state->mu);
    auto it = state->running.find(request.request_id());
    if (it == state->running.end() || it->second.empty()) {
      response.set_status(api::GetAcquisitionStatusResponse::STATUS_REQUEST_ID_DOES_NOT_EXIST);
      return RobotDouble::Reply::Of(response);
    }
    response.set_status(static_cast<api::GetAcquisitionStatusResponse::Status>(it->second.front()));
    if (it->second.size() > 1) {
      it->second.erase(it->second.begin());
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionService/GetServiceInfo", [state](const RobotDouble::Call&) {
    const core::MutexLock held(state->mu);
    return RobotDouble::Reply::Of(state->info);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionStoreService/QueryMaxCaptureId", [state](const RobotDouble::Call&) {
    api::QueryMaxCaptureIdResponse response;
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    const core::MutexLock held(state->mu);
    response.set_max_capture_id(state->next_id - 1);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.DataAcquisitionStoreService/QueryStoredCaptures", [state](const RobotDouble::Call& call) {
    api::QueryStoredCapturesRequest request;
    (void)call.Request(request);
    std::string bytes;
    std::size_t chunk_size = 0;
    {
      const core::MutexLock held(state->mu);
      state->queries.push_back(request.query().captures_from_id());
      chunk_size = state->chunk_size;
      if (state->corrupt_next) {
        state->corrupt_next = false;
        bytes = state->corrupt;
      } else {
        api::QueryStoredCapturesResponse response;
        response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
        for (const auto& result : state->stored) {
          if (result.data_id().id() >= request.query().captures_from_id()) {
            *response.add_results() = result;
          }
        }
        bytes = response.SerializeAsString();
      }
    }
    std::vector<api::DataChunk> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
      api::DataChunk chunk;
      chunk.set_total_size(bytes.size());
      chunk.set_data(bytes.substr(at, chunk_size));
      chunks.push_back(std::move(chunk));
    }
    std::vector<const google::protobuf::MessageLite*> out;
    for (const auto& c : chunks) {
      out.push_back(&c);
    }
    return RobotDouble::Reply::Stream(out);
  });
  return std::make_shared<AcquisitionModel>(state);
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

std::uint64_t AcquisitionModel::Store(api::QueryStoredCaptureResult result) {
  const core::MutexLock held(state_->mu);
  const std::uint64_t id = state_->next_id++;
  result.mutable_data_id()->set_id(id);
  state_->stored.push_back(std::move(result));
  return id;
}

void AcquisitionModel::SetChunkSize(std::size_t size) {
  const core::MutexLock held(state_->mu);
  state_->chunk_size = std::max<std::size_t>(size, 1);
}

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
