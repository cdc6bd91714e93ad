// Fuzz target: the XML-RPC reader over documents from a hostile master or
// peer, read both as a method call and as a method response. Any crash,
// sanitizer report or broken invariant (a fatal fault) is a finding.
// Invariants: a read that fails says why; every value read can be written
// again (it is never nested deeper than the writer takes) and the written
// document reads back unless a map in it has a member of the empty name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/fatal.h"
#include "roswire/xmlrpc/codec.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

bool HasEmptyName(const tarvo::xmlrpc::Value& value) {
  if (const auto* list = value.get_if<tarvo::xmlrpc::List>()) {
    for (const auto& element : *list) {
      if (HasEmptyName(element)) {
        return true;
      }
    }
  }
  if (const auto* map = value.get_if<tarvo::xmlrpc::Struct>()) {
    for (const auto& [name, element] : *map) {
      if (name.empty() || HasEmptyName(element)) {
        return true;
      }
    }
  }
  return false;
}

void Rewrite(const tarvo::xmlrpc::Value& value) {
  std::string doc;
  Check(static_cast<bool>(tarvo::xmlrpc::emitResponse(doc, value)));
  // A member stored under the empty name is written as an empty name
  // element, which the reader refuses, as it refuses any name element
  // without text.
  if (!HasEmptyName(value)) {
    Check(static_cast<bool>(tarvo::xmlrpc::parseResponse(doc)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = tarvo::xmlrpc::parseRequest(text)) {
    for (const tarvo::xmlrpc::Value& arg : request->args) {
      Rewrite(arg);
    }
  } else {
    Check(!request.error().what().empty());
  }
  if (auto response = tarvo::xmlrpc::parseResponse(text)) {
    Rewrite(response->value);
  } else {
    Check(!response.error().what().empty());
  }
  return 0;
}
