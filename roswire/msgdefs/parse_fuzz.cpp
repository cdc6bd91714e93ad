// Fuzz target: the definition grammar, over message, service and action
// texts from a hostile package path. Any crash, sanitizer report or broken
// invariant (a fatal fault) is a finding. Invariants: a parse that succeeds
// registers its spec under its name with a 32-digit MD5 sum; one that fails
// says why. Definitions refer to each other through the one context, which
// keeps what earlier inputs registered, so that nested and self-referring
// fields are reached too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "corelib/core/fatal.h"
#include "roswire/msgdefs/context.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

template <class Spec>
void CheckParsed(const tarvo::Result<std::shared_ptr<const Spec>>& parsed) {
  if (!parsed) {
    Check(!parsed.error().what().empty());
    return;
  }
  Check((*parsed)->MD5Sum.size() == 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::msgdefs;
  static const std::shared_ptr<PkgContext> ctx = NewPkgContext({});
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = ctx->LoadMsgFromString(text, "fuzz/Msg");
  CheckParsed(msg);
  if (msg) {
    Check(ctx->GetMsgs()->at("fuzz/Msg") == *msg);
    Check(ctx->ComputeMsgMD5(**msg).value_or("") == (*msg)->MD5Sum);
  }
  CheckParsed(ctx->LoadSrvFromString(text, "fuzz/Srv"));
  CheckParsed(ctx->LoadActionFromString(text, "fuzz/Act"));
  return 0;
}
