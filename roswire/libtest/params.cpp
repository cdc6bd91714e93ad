// The parameter test: every step runs, whatever the earlier ones gave.

#include "roswire/libtest/rttest.h"
#include "roswire/libtest/test_node.h"
#include "roswire/ros/node.h"

namespace tarvo::ros::libtest::params {

// Failures are recorded without returning, except when there is no node to call. In each step a
// failed call is tested first, because the value may be looked at only after a successful one.
void RTTest(TestHandle& t) {
  Result<TestNode> made = TestNode::Make("/test_param");
  if (!made) {
    t.Error("Failed to initialize node");
    return;
  }
  Node& node = **made;

  if (Result<bool> has = node.HasParam("/rosdistro"); !has) {
    t.Error("HasParam api call failed", has.error());
  } else if (!*has) {
    t.Error("No parameter set");
  }
  // The name has no leading slash, so it is searched for upwards from the node's own namespace.
  // This node sits at the root, where the match is "/rosdistro".
  if (Result<std::string> found = node.SearchParam("rosdistro"); !found) {
    t.Error("SearchParam api call failed", found.error());
  } else if (*found != "/rosdistro") {
    t.Error("No parameter found");
  }
  if (Result<xmlrpc::Value> distro = node.GetParam("/rosdistro"); !distro) {
    t.Error("GetParam api call failed", distro.error());
  } else if (!distro->is<std::string>()) {
    t.Error("Bad parameter Recieved");
  }
  // The type is spelled out because the read below asks for a std::int32_t.
  if (Status set = node.SetParam("/test_param", xmlrpc::Value(std::int32_t{42})); !set) {
    t.Error("SetParam api call failed", set.error());
  }
  if (Result<xmlrpc::Value> value = node.GetParam("/test_param"); !value) {
    // The pointer n declared in the next condition stays in scope for the rest of the chain, and
    // the null case is handled before *n is read.
    t.Error("GetParam api call failed", value.error());
  } else if (const auto* n = value->get_if<std::int32_t>(); n == nullptr) {
    t.Error("Could not retrieve test param value");
  } else if (*n != 42) {
    t.Error("Test Param value is wrong", *n);
  }
  // Also tried when an earlier step failed, so that a value which did reach the master is not left
  // there.
  if (Status deleted = node.DeleteParam("/test_param"); !deleted) {
    t.Errorf("DeleteParam failed: {}", deleted.error().what());
  }
}

}  // namespace tarvo::ros::libtest::params
