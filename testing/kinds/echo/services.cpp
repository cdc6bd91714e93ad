/*
 * Builds a service that keeps its own copy of the prefix: with "e1 says ", the request "hello" is
 * answered "e1 says hello".
 */
#include "testing/kinds/echo/services.h"

#include <utility>

#include "testing/kinds/json_service.h"

namespace tarvo::kinds::echo {

types::CallableImp EchoService(std::string prefix) {
  return testkinds::AnsweringService(
      R"({"type":"string"})", R"({"type":"string"})",
      [prefix = std::move(prefix)](const std::string& payload) { return prefix + payload; });
}

}  // namespace tarvo::kinds::echo
