// The robot's data acquisition, as the robot double serves it: captures that
// run through a scripted sequence of statuses, the capabilities listing, live
// data, and a store of results with increasing capture ids, answered as one
// serialised response sent in pieces of a size the test chooses, filtered by
// the query's cursor and, when it names any, its capture actions.
//
//   auto daq = AcquisitionModel::Install(*robot);
//   daq->ScriptStatuses({STATUS_ACQUIRING, STATUS_SAVING, STATUS_COMPLETE});
//   daq->Store(result);                 // gets the next capture id
//   daq->SetChunkSize(16);              // the next answers come in 16-byte pieces
//   daq->SetCaptureResults("gas", {metadata});  // what each "gas" capture stores
//   daq->SetLiveData(answer);           // every GetLiveData's answer
//
// Thread-safe; it lives as long as the handlers it installs (they share it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bosdyn::api {
class AcquireDataRequest;
class GetServiceInfoResponse;
class LiveDataRequest;
class LiveDataResponse;
class QueryStoredCaptureResult;
class QueryStoredCapturesRequest;
}  // namespace bosdyn::api

namespace tarvo::testing {

class RobotDouble;

class AcquisitionModel {
 public:
  // Serves DataAcquisitionService and DataAcquisitionStoreService on robot.
  static std::shared_ptr<AcquisitionModel> Install(RobotDouble& robot);

  // The GetStatus answers of every capture started from now on, in order;
  // the last one repeats. Statuses are GetAcquisitionStatusResponse values.
  void ScriptStatuses(std::vector<int> statuses);
  // The status AcquireData answers with (STATUS_OK unless set).
  void SetAcquireStatus(int status);
  void SetServiceInfo(const bosdyn::api::GetServiceInfoResponse& info);

  // Adds a result to the store under the next capture id (returned).
  std::uint64_t Store(bosdyn::api::QueryStoredCaptureResult result);
  // Pieces of this many bytes (at least 1) in the store's answers.
  void SetChunkSize(std::size_t size);
  // The next store answer is these bytes instead of the results.
  void CorruptNextAnswer(std::string bytes);

  // What every AcquireData with a data capture of this name leaves in the
  // store from now on: these results, each under the request's action id and
  // the next capture id.
  void SetCaptureResults(std::string capture, std::vector<bosdyn::api::QueryStoredCaptureResult> results);
  // The answer of every GetLiveData from now on (an empty answer with
  // CODE_OK until set).
  void SetLiveData(const bosdyn::api::LiveDataResponse& answer);

  // The GetLiveData requests received, in order.
  std::vector<bosdyn::api::LiveDataRequest> LiveDataRequests() const;
  // The QueryStoredCaptures requests received, in order.
  std::vector<bosdyn::api::QueryStoredCapturesRequest> StoreRequests() const;
  // The GetStatus requests received.
  std::size_t StatusCalls() const;

  // The AcquireData requests received, in order.
  std::vector<bosdyn::api::AcquireDataRequest> Requests() const;
  // The captures_from_id of every QueryStoredCaptures, in order.
  std::vector<std::uint64_t> Queries() const;

  struct State;
  explicit AcquisitionModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
