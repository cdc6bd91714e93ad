// The robot's navigation, localisation and map recording on its GraphNav
// map, as the robot double serves them: scripted navigation feedback, a
// scripted localisation state and scripted recording answers.
//
//   auto nav = NavigationModel::Install(*robot);
//   nav->QueueFeedback(Feedback(STATUS_FOLLOWING_ROUTE));
//   nav->SetFeedback(Feedback(STATUS_REACHED_GOAL));   // every later poll
//   ... the agent navigates ...
//   EXPECT_EQ(nav->Commands().size(), 1u);
//
// NavigateToAnchor gives each accepted command the next id (from 1) and the
// scripted status (STATUS_OK by default). NavigationFeedback answers the
// queued answers in order, then the standing one (STATUS_FOLLOWING_ROUTE by
// default). SetLocalization answers the scripted status (STATUS_OK);
// GetLocalizationState the scripted state (empty). StartRecording answers
// its status (STATUS_OK) and starts the recording; StopRecording answers its
// queued statuses, then STATUS_OK, which ends the recording;
// GetRecordStatus reports whether one runs; CreateWaypoint and
// SetRecordingEnvironment answer STATUS_OK unless scripted. Thread-safe; it
// lives as long as the handlers it installs.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/recording.pb.h"

namespace tarvo::testing {

class RobotDouble;

inline constexpr char kGraphNavNavigateToAnchor[] = "/bosdyn.api.graph_nav.GraphNavService/NavigateToAnchor";
inline constexpr char kGraphNavNavigationFeedback[] = "/bosdyn.api.graph_nav.GraphNavService/NavigationFeedback";
inline constexpr char kGraphNavSetLocalization[] = "/bosdyn.api.graph_nav.GraphNavService/SetLocalization";
inline constexpr char kGraphNavGetLocalizationState[] = "/bosdyn.api.graph_nav.GraphNavService/GetLocalizationState";
inline constexpr char kRecordingStart[] = "/bosdyn.api.graph_nav.GraphNavRecordingService/StartRecording";
inline constexpr char kRecordingStop[] = "/bosdyn.api.graph_nav.GraphNavRecordingService/StopRecording";
inline constexpr char kRecordingStatus[] = "/bosdyn.api.graph_nav.GraphNavRecordingService/GetRecordStatus";
inline constexpr char kRecordingCreateWaypoint[] = "/bosdyn.api.graph_nav.GraphNavRecordingService/CreateWaypoint";
inline constexpr char kRecordingSetEnvironment[] =
    "/bosdyn.api.graph_nav.GraphNavRecordingService/SetRecordingEnvironment";

class NavigationModel {
 public:
  static std::shared_ptr<NavigationModel> Install(RobotDouble& robot);

  void SetNavigateStatus(bosdyn::api::graph_nav::NavigateToAnchorResponse response);
  // Ties navigation to the robot's lease: a command carrying a lease that
  // lease_is_current refuses (for example [lease](const auto& l) { return
  // lease->Use(l); }) is answered STATUS_UNKNOWN with a lease use result
  // STATUS_OLDER and no command id, and moves nothing.
  void FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current);
  int LeaseRefusals() const;
  // The navigation commands received, accepted or not, in arrival order.
  std::vector<bosdyn::api::graph_nav::NavigateToAnchorRequest> Commands() const;

  void QueueFeedback(bosdyn::api::graph_nav::NavigationFeedbackResponse response);
  void SetFeedback(bosdyn::api::graph_nav::NavigationFeedbackResponse response);
  std::vector<bosdyn::api::graph_nav::NavigationFeedbackRequest> FeedbackRequests() const;

  void SetLocalizationAnswer(bosdyn::api::graph_nav::SetLocalizationResponse response);
  void SetLocalizationState(bosdyn::api::graph_nav::GetLocalizationStateResponse response);
  std::vector<bosdyn::api::graph_nav::SetLocalizationRequest> LocalizationRequests() const;

  void SetStartRecordingStatus(int status);
  void QueueStopRecordingStatus(int status);
  void SetCreateWaypointStatus(int status);
  void SetRecording(bool recording);
  bool Recording() const;

  struct State;
  explicit NavigationModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
