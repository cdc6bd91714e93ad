/*
 * Checks that the factory takes the project from the call's metadata, gives each receiver its own
 * id, and refuses calls without a project on both kinds of stream.
 */
#include "marmalade/registry/receiver_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "marmalade/receiver/stream_doubles_test_util.h"

namespace tarvo::marmalade::registry {
namespace {

TEST(ReceiverFactory, MakesReceiversOnlyForCallsThatNameTheirProject) {
  MemoryReceiverFactory factory;
  const Context call = ctxmeta::NewIncomingContext(Context::Background(), ctxmeta::Metadata{{"r-p", "p1"}});
  auto first = factory.New(call, std::make_shared<receiver::ServerStream>());
  auto second = factory.NewStream(call, std::make_shared<receiver::BidiStream>());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->ProjectID(), "p1");
  // An id is 32 lowercase hex digits; npos means that no other character was found.
  EXPECT_EQ((*first)->SubscriberID().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*first)->SubscriberID().size(), 32u);
  EXPECT_NE((*first)->SubscriberID(), (*second)->SubscriberID());

  struct Case {
    std::optional<ctxmeta::Metadata> md;
    const char* want;
  };
  // Two different failures: metadata that is present but lacks "r-p", and a context that carries
  // no incoming metadata, expressed by an empty md.
  for (const Case& c : {Case{ctxmeta::Metadata{{"r-cs", "r1"}}, "no project info found in context for key 'r-p'"},
                        Case{std::nullopt, "context has no fields"}}) {
    const Context ctx = c.md ? ctxmeta::NewIncomingContext(Context::Background(), *c.md) : Context::Background();
    const auto server = factory.New(ctx, std::make_shared<receiver::ServerStream>());
    const auto bidi = factory.NewStream(ctx, std::make_shared<receiver::BidiStream>());
    ASSERT_FALSE(server);
    ASSERT_FALSE(bidi);
    // Looks for the expected text anywhere in the error, so added context around it does not
    // matter.
    EXPECT_NE(server.error().what().find(c.want), std::string::npos) << server.error().what();
    EXPECT_NE(bidi.error().what().find(c.want), std::string::npos) << bidi.error().what();
  }
}

}  // namespace
}  // namespace tarvo::marmalade::registry
