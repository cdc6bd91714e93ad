#include "internal/spot/client/set/client_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/spot_cam/health.pb.h"
#include "bosdyn/api/world_object.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/spot/client/autoreturn/autoreturn_client.h"
#include "internal/spot/client/autowalk-compiler/autowalk_compiler.h"
#include "internal/spot/client/autowalk/autowalk_client.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/config_test_registry.h"
#include "internal/spot/client/control/control_client.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/faults/fault_client.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/keepalive/keepalive_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/client/payload/payload_client.h"
#include "internal/spot/client/pointcloud/pointcloud_client.h"
#include "internal/spot/client/robot-state/robot_state_client.h"
#include "internal/spot/client/set/client_set_testing.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/client/spotcheck/spotcheck_client.h"
#include "internal/spot/client/test_sourcer.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/client/world/world_client.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_estop.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::RobotDouble;

// Whether the set's field for the step's sub-client holds one.
bool Holds(const Client& set, std::string_view step) {
  const std::map<std::string_view, bool> held = {
      {"HttpClient", set.Http() != nullptr},
      {"TimeClient", set.Time() != nullptr},
      {"DirectoryClient", set.Directory() != nullptr},
      {"ImageClient", set.Image() != nullptr},
      {"LeaseClient", set.Lease() != nullptr},
      {"CommandClient", set.Command() != nullptr},
      {"DockingClient", set.Docking() != nullptr},
      {"GraphNavClient", set.GraphNav() != nullptr},
      {"MissionClient", set.Mission() != nullptr},
      {"RobotStateClient", set.RobotState() != nullptr},
      {"EstopClient", set.Estop() != nullptr},
      {"ControlClient", set.Control() != nullptr},
      {"WorldClient", set.World() != nullptr},
      {"PayloadClient", set.Payload() != nullptr},
      {"SpotcamClient", set.Spotcam() != nullptr},
      {"AutowalkClient", set.Autowalk() != nullptr},
      {"AutowalkCompilerClient", set.AutowalkCompiler() != nullptr},
      {"DataAcquisitionClient", set.DataAcquisition() != nullptr},
      {"SpotCheckClient", set.SpotCheck() != nullptr},
      {"PointCloudClient", set.PointCloud() != nullptr},
      {"KeepAliveClient", set.KeepAlive() != nullptr},
      {"FaultClient", set.Fault() != nullptr},
      {"AutoreturnClient", set.Autoreturn() != nullptr},
  };
  return held.at(step);
}

// What the set dialled: each dial's authority, the step it was made in and
// the token the login held then (the one the connection carries).
struct DialRecord {
  std::string authority;
  std::string step;
  std::string token;
};

class ClientSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RobotDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    robot_ = std::move(*started);
    token_ = robot_->AnswerLogin();
    log_out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
    // The robot's own image service, which the image client finds in the
    // directory when it dials.
    bosdyn::api::ListServiceEntriesResponse entries;
    auto* image = entries.add_service_entries();
    image->set_name(std::string(spotapi::kImageServiceName));
    image->set_type("bosdyn.api.ImageService");
    image->set_authority(std::string(spotapi::kImageAuthority));
    robot_->Answer("/bosdyn.api.DirectoryService/ListServiceEntries", entries);
    // The GraphNav and mission clients keep their records in config groups.
    MakeConfigRegistry(config_dir_.path(), end_scope_, ctx_, manager_);
  }

  void TearDown() override { end_scope_(); }

  Config MakeConfig() {
    Config config;
    config.Address = "https://" + robot_->address();
    config.ClientName = "tarvo-agent.test.spot";
    config.RobotRootPEM = robot_->root_pem();
    config.Sourcer = sourcer_;
    config.Log = log_;
    config.DataAcquisitionUploadDirectory = dir_.path();
    config.ThermalImagesTypes = {"csv"};
    // The component's redial: a new login, then a redial of every sub-client,
    // accepted once (the component accepts one a minute).
    config.RedialFunc = [this] {
      const core::MutexLock held(mu_);
      if (redial_target_ != nullptr && redial_requests_++ == 0) {
        if (redial_target_->Auth()->Authenticate(Context::Background(), "user", "password")) {
          redial_target_->DialAllSpotClients();
        }
      }
    };
    return config;
  }

  // A logged-in set whose dials are recorded (and refused at the
  // authorities in refuse_).
  std::unique_ptr<Client> LoggedIn() {
    auto made = New(MakeConfig());
    EXPECT_TRUE(made.has_value()) << made.error().what();
    if (!made) {
      return nullptr;
    }
    auto set = std::move(*made);
    EXPECT_TRUE(set->Auth()->Authenticate(Context::Background(), "user", "password").has_value());
    set->SetDialFunc([this, auth = set->Auth()](std::string_view authority) -> Result<Channel> {
      {
        const core::MutexLock held(mu_);
        dials_.push_back({std::string(authority), step_, auth->GetToken()});
        if (refuse_.contains(std::string(authority))) {
          return Fail(Error("refused " + std::string(authority)));
        }
      }
      return auth->Dial(authority);
    });
    ClientSetTesting::SetStepHook(*set, [this](std::string_view step) -> Status {
      const core::MutexLock held(mu_);
      step_ = std::string(step);
      if (fail_step_ == step) {
        return Fail(Error("step failed: " + step_));
      }
      return Ok();
    });
    return set;
  }

  std::vector<DialRecord> Dials() {
    const core::MutexLock held(mu_);
    return dials_;
  }

  // Whether a line with the message was logged, with field = value when a
  // field is named.
  bool Logged(std::string_view message, std::string_view field = {}, std::string_view value = {}) {
    for (const auto& entry : tarvo::testing::LogEntriesWith(*log_out_, message)) {
      if (field.empty() || entry.value(std::string(field), "") == value) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<RobotDouble> robot_;
  std::string token_;
  tarvo::testing::TempDir config_dir_;
  std::function<void()> end_scope_ = [] {};
  // The component's main context, carrying the config registry.
  Context ctx_ = Context::Background();
  std::shared_ptr<config::ConfigManager> manager_;
  std::shared_ptr<logging::MemoryOutput> log_out_;
  logging::Logger log_;
  std::shared_ptr<testing::RecordingSourcer> sourcer_ = std::make_shared<testing::RecordingSourcer>();
  tarvo::testing::TempDir dir_;

  core::Mutex mu_;
  std::vector<DialRecord> dials_ TARVO_GUARDED_BY(mu_);
  std::string step_ TARVO_GUARDED_BY(mu_);
  std::set<std::string> refuse_ TARVO_GUARDED_BY(mu_);
  std::string fail_step_ TARVO_GUARDED_BY(mu_);
  // The set the redial function works on.
  Client* redial_target_ TARVO_GUARDED_BY(mu_) = nullptr;
  // Redial requests; the first is accepted.
  int redial_requests_ TARVO_GUARDED_BY(mu_) = 0;
};

// The authorities each construction step dials, in the order it dials them.
const std::vector<std::pair<std::string, std::vector<std::string>>> kStepAuthorities = {
    {"TimeClient", {"time-sync.spot-api.tarvo"}},
    // The directory and its registration service share one authority.
    {"DirectoryClient", {"directory.spot-api.tarvo", "directory.spot-api.tarvo"}},
    {"ImageClient", {"image.spot-api.tarvo"}},
    {"LeaseClient", {"directory.spot-api.tarvo"}},
    {"CommandClient", {"command.spot-api.tarvo", "power.spot-api.tarvo", "manipulation.spot-api.tarvo"}},
    {"DockingClient", {"docking.spot-api.tarvo"}},
    {"GraphNavClient",
     {"graph-nav.spot-api.tarvo", "graph-nav-recording.spot-api.tarvo", "map-processing.spot-api.tarvo"}},
    {"MissionClient", {"mission.spot-api.tarvo"}},
    {"RobotStateClient", {"robot-state.spot-api.tarvo"}},
    {"EstopClient", {"estop.spot-api.tarvo"}},
    {"WorldClient", {"world-objects.spot-api.tarvo", "local-grids.spot-api.tarvo"}},
    {"PayloadClient", {"payload.spot-api.tarvo", "payload-registration.spot-api.tarvo"}},
    {"SpotcamClient", std::vector<std::string>(10, "spot-cam.spot-api.tarvo")},
    {"AutowalkCompilerClient", {"autowalk.spot-api.tarvo"}},
    {"DataAcquisitionClient", {"data-acquisition.spot-api.tarvo", "data-acquisition-store.spot-api.tarvo"}},
    {"SpotCheckClient", {"spot-check.spot-api.tarvo"}},
    {"PointCloudClient", {"lidar-point-clouds.spot-api.tarvo"}},
    {"KeepAliveClient", {"keepalive.spot-api.tarvo"}},
    {"AutoreturnClient", {"auto-return.spot-api.tarvo"}},
};

std::map<std::string, std::vector<std::string>> ByStep(const std::vector<DialRecord>& dials) {
  std::map<std::string, std::vector<std::string>> by_step;
  for (const auto& d : dials) {
    by_step[d.step].push_back(d.authority);
  }
  return by_step;
}

// The names of this process's threads, without those of gRPC's own pools,
// which grow with the connections open at once and are kept for reuse.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && !tarvo::testing::IsGrpcPoolThread(name)) {
      names.insert(name);
    }
  }
  return names;
}

std::multiset<std::string> Authorities(const std::vector<DialRecord>& dials) {
  std::multiset<std::string> out;
  for (const auto& d : dials) {
    out.insert(d.authority);
  }
  return out;
}

TEST_F(ClientSetTest, NewRefusesAnAddressThatIsNoRobotURL) {
  for (const std::string address :
       {"", "127.0.0.1:443", "http://robot", "https://", "https://:443", "https://robot/path", "https://robot:",
        "https://robot:port", "https://user@robot", "https://[::1"}) {
    SCOPED_TRACE(address);
    Config config = MakeConfig();
    config.Address = address;
    auto made = New(config);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(std::string(made.error().what()).find("invalid spot address"), std::string::npos)
        << made.error().what();
  }
  EXPECT_TRUE(robot_->Calls().empty());
}

TEST_F(ClientSetTest, NewMakesOnlyTheLoginClientUntilCreateSpotClients) {
  for (const std::string& address : {"https://" + robot_->address(), std::string("https://robot.example")}) {
    SCOPED_TRACE(address);
    Config config = MakeConfig();
    config.Address = address;
    auto made = New(config);
    ASSERT_TRUE(made.has_value()) << made.error().what();
    EXPECT_NE((*made)->Auth(), nullptr);
    EXPECT_FALSE((*made)->SpotClientsCreated());
    for (std::string_view step : ClientSetTesting::StepNames()) {
      EXPECT_FALSE(Holds(**made, step)) << step;
    }
    // Before the set exists there is no directory client to register with.
    auto server = (*made)->RegisterRemoteMissionServiceServer(ctx_, "report", {"127.0.0.1", 0, ""},
                                                              [](const Context&, const auto&) { return Status(Ok()); });
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(std::string(server.error().what()), "spot clients not created");
  }
  EXPECT_TRUE(robot_->Calls().empty());
}

TEST_F(ClientSetTest, CreateSpotClientsDialsEveryServiceAtItsAuthorityWithTheLogin) {
  auto set = LoggedIn();
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(set->CreateSpotClients(ctx_).has_value());
  EXPECT_TRUE(set->SpotClientsCreated());
  for (std::string_view step : ClientSetTesting::StepNames()) {
    EXPECT_TRUE(Holds(*set, step)) << step;
  }
  const auto dials = Dials();
  EXPECT_EQ(ByStep(dials), (std::map<std::string, std::vector<std::string>>(kStepAuthorities.begin(),
                                                                           kStepAuthorities.end())));
  const auto known = spotapi::AllAuthorities();
  for (const auto& d : dials) {
    EXPECT_NE(std::find(known.begin(), known.end(), d.authority), known.end()) << d.authority;
    EXPECT_EQ(d.token, token_) << d.authority;
  }
  EXPECT_EQ(Client::SubclientNames().size(), 19u);
  EXPECT_TRUE(Logged("successfully verified all subclients"));
  for (std::string_view name : Client::SubclientNames()) {
    EXPECT_TRUE(Logged("successfully set redial client", "subClientName", name)) << name;
    EXPECT_TRUE(Logged("verifying subclient...", "subClientName", name)) << name;
  }
}

// A lent function calls its lender when it is called: the docking client
// finds the map's dock through the GraphNav client, made after it, and the
// fault client clears faults through the command client.
TEST_F(ClientSetTest, TheLentFunctionsReachTheirLenders) {
  const auto lease = tarvo::testing::LeaseModel::Install(*robot_);
  auto set = LoggedIn();
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(set->CreateSpotClients(ctx_).has_value());
  auto prep = set->Docking()->DockPrepPose(ctx_, 0);
  ASSERT_FALSE(prep.has_value());
  EXPECT_NE(std::string(prep.error().what()).find("graph not loaded"), std::string::npos) << prep.error().what();
  ASSERT_TRUE(set->Lease()->TakeLease(ctx_).has_value());
  (void)set->Fault()->ClearBehaviorFault(ctx_, 7);
  const auto calls = robot_->Calls("/bosdyn.api.RobotCommandService/ClearBehaviorFault");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authority, "command.spot-api.tarvo");
  bosdyn::api::ClearBehaviorFaultRequest request;
  ASSERT_TRUE(calls[0].Request(request));
  EXPECT_EQ(request.behavior_fault_id(), 7u);
}

// Refusing a constructor's first authority fails its step with the dial's
// error; the sub-clients made before stay and none after is made.
TEST_F(ClientSetTest, AConstructorThatCannotDialEndsCreateSpotClientsWithItsError) {
  for (const auto& [step, authorities] : kStepAuthorities) {
    if (step == "LeaseClient") {
      continue;  // its authority is the directory's, refused one step earlier
    }
    SCOPED_TRACE(step);
    log_out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
    {
      const core::MutexLock held(mu_);
      refuse_ = {authorities.front()};
      dials_.clear();
    }
    auto set = LoggedIn();
    ASSERT_NE(set, nullptr);
    auto made = set->CreateSpotClients(ctx_);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(std::string(made.error().what()).find("refused " + authorities.front()), std::string::npos)
        << made.error().what();
    EXPECT_FALSE(set->SpotClientsCreated());
    const auto& steps = ClientSetTesting::StepNames();
    const auto at = std::find(steps.begin(), steps.end(), step);
    ASSERT_NE(at, steps.end());
    for (auto it = steps.begin(); it != steps.end(); ++it) {
      EXPECT_EQ(Holds(*set, *it), it < at) << *it;
    }
    EXPECT_EQ(Logged("failed to create mission client"), step == "MissionClient");
  }
}

// The steps that make no connection fail only on demand; they too keep what
// was made before them.
TEST_F(ClientSetTest, AFailedStepKeepsTheSubclientsMadeBeforeIt) {
  for (const std::string step : {"HttpClient", "ControlClient", "AutowalkClient", "FaultClient", "AutoreturnClient"}) {
    SCOPED_TRACE(step);
    {
      const core::MutexLock held(mu_);
      fail_step_ = step;
    }
    auto set = LoggedIn();
    ASSERT_NE(set, nullptr);
    auto made = set->CreateSpotClients(ctx_);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(std::string(made.error().what()), "step failed: " + step);
    EXPECT_FALSE(set->SpotClientsCreated());
    const auto& steps = ClientSetTesting::StepNames();
    const auto at = std::find(steps.begin(), steps.end(), step);
    for (auto it = steps.begin(); it != steps.end(); ++it) {
      EXPECT_EQ(Holds(*set, *it), it < at) << *it;
    }
  }
}

// A lent function taken back before the check fails the check with that
// sub-client's text.
TEST_F(ClientSetTest, AMissingLentFunctionFailsTheVerification) {
  struct Case {
    std::string before_step;
    std::function<void(Client&)> take_back;
    std::string error;
    std::string subclient;
  };
  const std::vector<Case> cases = {
      {"AutowalkClient", [](Client& s) { s.Spotcam()->SetIsUndockedFunc(nullptr); }, "nil isUndocked func",
       "SpotcamClient"},
      {"EstopClient", [](Client& s) { s.Docking()->SetFindDockingStationIdFunc(nullptr); }, "nil findDockId func",
       "DockingClient"},
      {"EstopClient", [](Client& s) { s.Command()->SetIsMotorPowerOnFunc(nullptr); }, "nil isMotorPowerOnFunc",
       "CommandClient"},
      {"EstopClient", [](Client& s) { s.Mission()->SetGetDurationInMotionFunc(nullptr); },
       "nil getDurationInMotionFunc", "MissionClient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    log_out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
    auto set = LoggedIn();
    ASSERT_NE(set, nullptr);
    Client* raw = set.get();
    ClientSetTesting::SetStepHook(*set, [&c, raw](std::string_view step) -> Status {
      if (step == c.before_step) {
        c.take_back(*raw);
      }
      return Ok();
    });
    auto made = set->CreateSpotClients(ctx_);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(std::string(made.error().what()), c.error);
    EXPECT_FALSE(set->SpotClientsCreated());
    EXPECT_TRUE(Logged("error verifying subclient", "subClientName", c.subclient));
    EXPECT_TRUE(Logged("error setting all redial clients"));
    EXPECT_FALSE(Logged("successfully verified all subclients"));
  }
}

// The robot ends the token: the next call starts one redial, which logs in
// again and redials every sub-client with the new token.
TEST_F(ClientSetTest, AnExpiredTokenRedialsEverySubclientWithTheNewOne) {
  auto set = LoggedIn();
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(set->CreateSpotClients(ctx_).has_value());
  const auto first = Dials();
  {
    const core::MutexLock held(mu_);
    dials_.clear();
    redial_target_ = set.get();
  }
  robot_->ExpireTokens();
  const std::string renewed = robot_->AnswerLogin();
  ASSERT_NE(renewed, token_);
  auto listed = set->Directory()->ListServiceEntries(ctx_);
  ASSERT_FALSE(listed.has_value());
  // Every sub-client dials again. The image client lists the directory
  // before it dials its services: when its task runs before the directory
  // client's, the listing still has the old token and fails (one more
  // redial request, which the component's rule drops); it dials them again
  // at its next source listing.
  std::set<std::string> expected;
  for (const auto& d : first) {
    if (d.authority != spotapi::kImageAuthority) {
      expected.insert(d.authority);
    }
  }
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] {
        const auto now = Authorities(Dials());
        return std::all_of(expected.begin(), expected.end(), [&](const auto& a) {
          return now.count(a) == Authorities(first).count(a);
        });
      },
      20s));
  for (const auto& d : Dials()) {
    EXPECT_EQ(d.token, renewed) << d.authority;
  }
  // One new login: the first login and the redial's.
  EXPECT_EQ(robot_->Calls("/bosdyn.api.AuthService/GetAuthToken").size(), 2u);

  // One call of several sub-clients: each arrives with the new token and
  // gets past the token check (an unscripted method answers Unimplemented).
  EXPECT_TRUE(set->Directory()->ListServiceEntries(ctx_).has_value());
  (void)set->Image()->GetImageSources(ctx_);
  (void)set->Payload()->ListAttachedPayloads(ctx_);
  (void)set->World()->GetVisibleFiducials(ctx_);
  (void)set->Spotcam()->GetTemperature(ctx_);
  (void)set->Time()->TimeSync(ctx_);
  for (const std::string method :
       {"/bosdyn.api.DirectoryService/ListServiceEntries", "/bosdyn.api.ImageService/ListImageSources",
        "/bosdyn.api.PayloadService/ListPayloads",
        "/bosdyn.api.WorldObjectService/ListWorldObjects", "/bosdyn.api.spot_cam.HealthService/GetTemperature",
        "/bosdyn.api.TimeSyncService/TimeSyncUpdate"}) {
    const auto calls = robot_->Calls(method);
    ASSERT_FALSE(calls.empty()) << method;
    EXPECT_EQ(calls.back().token, renewed) << method;
    EXPECT_NE(calls.back().answered_code, 16) << method;
  }
  EXPECT_EQ(robot_->Calls("/bosdyn.api.AuthService/GetAuthToken").size(), 2u);
  const core::MutexLock held(mu_);
  redial_target_ = nullptr;
}

// DialAllSpotClients hands every dial to a task of its own: it returns while
// they are all held, and one that fails stops no other.
TEST_F(ClientSetTest, DialAllSpotClientsReturnsAtOnceAndOneFailedDialStopsNoOther) {
  auto set = LoggedIn();
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(set->CreateSpotClients(ctx_).has_value());
  auto expected = Authorities(Dials());
  expected.erase(expected.find("payload-registration.spot-api.tarvo"));

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
  std::vector<std::string> dialled;
  set->SetDialFunc([&, auth = set->Auth()](std::string_view authority) -> Result<Channel> {
    entered.fetch_add(1);
    {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
      dialled.emplace_back(authority);
    }
    finished.fetch_add(1);
    if (authority == "payload.spot-api.tarvo") {
      return Fail(Error("payload refused"));
    }
    return auth->Dial(authority);
  });
  set->DialAllSpotClients();
  EXPECT_EQ(finished.load(), 0);
  // Every sub-client's task reaches its first dial while the others wait.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return entered.load() == 19; }, 10s)) << entered.load();
  {
    const std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] {
        const std::lock_guard lock(gate_mu);
        return std::multiset<std::string>(dialled.begin(), dialled.end()) == expected;
      },
      20s));
  EXPECT_TRUE(tarvo::testing::Eventually(
      [&] { return Logged("error dialing spot client", "client", "PayloadClient"); }, 5s));
  EXPECT_FALSE(Logged("error dialing spot client", "client", "TimeClient"));
  set.reset();
}

// Dropping the set once the main context has ended joins every task it and
// its sub-clients started: lease retention, E-Stop check-ins, directory
// keep-alives, a remote-mission server, the redials.
TEST_F(ClientSetTest, DroppingTheSetAfterTheMainContextEndsLeavesNoThread) {
  const auto lease = tarvo::testing::LeaseModel::Install(*robot_);
  const auto estop = tarvo::testing::EstopModel::Install(*robot_);
  estop->SetConfig({{"PDB_rooted", 9s, 13s}});
  bosdyn::api::RegisterServiceResponse registered;
  registered.set_status(bosdyn::api::RegisterServiceResponse::STATUS_OK);
  robot_->Answer("/bosdyn.api.DirectoryRegistrationService/RegisterService", registered);
  // The registration waits for its first check-in's confirmation on the
  // agent's clock, which the test moves.
  ScopedManualClock clock;
  const auto session = [&] {
    auto [main, end_main] = WithCancel(ctx_);
    auto set = LoggedIn();
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(set->CreateSpotClients(main).has_value());
    ASSERT_TRUE(set->Lease()->TakeLease(main).has_value());
    {
      std::atomic<bool> done{false};
      Status registered_endpoint = Fail("did not return");
      core::TaskGroup registering;
      registering.spawn([&](const Context&) {
        registered_endpoint = set->Estop()->RegisterEndpoint(main);
        done = true;
      });
      for (int i = 0; i < 600 && !done.load(); ++i) {
        if (!tarvo::testing::Eventually([&] { return done.load(); }, 10ms)) {
          clock.Advance(100ms);
        }
      }
      registering.wait();
      ASSERT_TRUE(registered_endpoint.has_value()) << registered_endpoint.error().what();
    }
    ASSERT_TRUE(set->Directory()->RegisterServiceWithSpot(main, "tablet", {"127.0.0.1", 4000}).has_value());
    auto server = set->RegisterRemoteMissionServiceServer(main, "report", {"127.0.0.1", 0, ""},
                                                          [](const Context& c, const auto&) {
                                                            c.wait();
                                                            return c.status();
                                                          });
    ASSERT_TRUE(server.has_value()) << server.error().what();
    set->DialAllSpotClients();
    end_main();
    set->WaitForRemoteMissionServersShutdown();
    set.reset();
  };
  session();  // the first one makes the process-wide pools
  const auto baseline = ThreadNames();
  const auto fds = tarvo::testing::ProcessResources::Now().fds;
  for (int i = 0; i < 3; ++i) {
    session();
  }
  // Nothing may be left: the set waited for every task before it returned.
  // A thread of gRPC's pools that a dial started carries the dial's thread
  // name until it has named itself, which on a loaded machine can be a
  // while: the names are read once they have settled.
  std::multiset<std::string> left;
  (void)tarvo::testing::Eventually(
      [&] {
        left = ThreadNames();
        return left == baseline;
      },
      std::chrono::seconds(10));
  for (const std::string name : {"lease-retain", "estop-checkin", "spot-redial", "grpcpp_sync_ser"}) {
    EXPECT_EQ(left.count(name), 0u) << name;
  }
  EXPECT_EQ(left, baseline);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return tarvo::testing::ProcessResources::Now().fds <= fds + 2; }, 10s))
      << tarvo::testing::ProcessResources::Now().ToString();
}

}  // namespace
}  // namespace tarvo::spot
