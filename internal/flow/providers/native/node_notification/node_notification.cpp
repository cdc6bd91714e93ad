// "notification.construct_node_notification_info" (and "_warn", "_error",
// "_success"): nodes whose "emit" raises a notification in the platform's app
// through the robot's own "events" component: one control message to
// "/events/notify" with the payload "{}", no transaction id and the
// notification's five metadata keys. The content goes out followed by a line
// feed and the robot placeholder text, which the platform expands.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native/nodes/nodes.h"
#include "internal/flow/providers/native/packages.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native {
namespace {

constexpr const char* kRobotPlaceholder = "${$robot.project}.${$robot.callsign}";

class Def final : public DefaultNativeEntrypointDefinition {
 public:
  std::string GetName() override { return "notification"; }
  Status RegisterEntrypoints() override;
};

// One class serves all four kinds: the level and the constructor's entry name are not stored here
// but arrive with each Emit call, bound in by RegisterEntrypoints.
class NotificationNode final : public types::DefaultSymbol, public std::enable_shared_from_this<NotificationNode> {
 public:
  explicit NotificationNode(std::shared_ptr<Def> d) : d_(std::move(d)) {}

  Status Emit(const Context& ctx, const std::string& level, const std::string& entry, const std::string& title,
              const std::string& content, const std::string& target) {
    // Checked before anything is looked up or sent, so another target, the empty string included,
    // neither notifies nor reaches "$done".
    if (target != "app") {
      return Fail("unsupported target");
    }
    // The content "Battery low" goes out as "Battery low", a line feed and the unexpanded
    // placeholder. The title is sent as given.
    std::map<std::string, std::string> meta = {
        {"event.action.notify", "true"},
        {"event.action.notify.target", target},
        {"event.action.notify.level", level},
        {"event.action.notify.title", title},
        {"event.action.notify.content", content + "\n" + kRobotPlaceholder},
    };
    // Rendered once, because both the trace below and the acknowledgement callback log it.
    const std::string metaText = nodes::MapText(meta);
    d_->Log.trace("emitting notification...", {{"metadata", metaText}});
    // The host, the controller and the uri builder are all resolved before Send, so each of these
    // failures returns with nothing sent and "$done" not run.
    auto host = d_->Ld->GetHostAccessor();
    if (host == nullptr) {
      return Fail("no valid host-accessor");
    }
    auto controller = host->GetHostAsController();
    if (controller == nullptr) {
      return Fail("no valid controller");
    }
    auto builder = nodes::BuilderOf(ctx);
    if (builder == nullptr) {
      return Fail("no valid uri builder");
    }
    auto message = tarvo::types::NewControlMessage("{}", meta, builder->MustFromLocal("/events/notify"), "");
    // Emit does not wait for the acknowledgement: "$done" follows the hand-over, not the delivery.
    // The callback owns copies of the logger and the text and captures neither the node nor ctx,
    // so it can run after Emit has returned. It never reads the acknowledgement.
    controller->Send(message, [log = d_->Log, metaText](const tarvo::types::ControlAck*) -> Status {
      log.trace("notification sent", {{"meta", metaText}});
      return Ok();
    });
    // Its last act: "$done" is handed on and its error is the node's.
    return nodes::HandOnIfPresent(*d_, d_->Log, shared_from_this(), ctx, "$done", entry, false);
  }

 private:
  std::shared_ptr<Def> d_;
};

Status Def::RegisterEntrypoints() {
  auto self = std::static_pointer_cast<Def>(shared_from_this());
  // Pairs the suffix of the entry name with the level sent. They differ for one kind:
  // "construct_node_notification_warn" sends the level "warning".
  const std::pair<const char*, const char*> kinds[] = {
      {"info", "info"}, {"warn", "warning"}, {"error", "error"}, {"success", "success"}};
  for (const auto& [kind, level] : kinds) {
    const std::string entry = std::string("construct_node_notification_") + kind;
    // The entry and level are captured as strings of their own, since the constructor runs long
    // after this loop's variables are gone.
    auto ctor = Native([self, entry, level = std::string(level)](const Context& /*ctx*/, SymbolPtr parent,
                                                                  std::string name) -> Result<SymbolPtr> {
      self->Log.trace("constructing node", {{"native-entry", entry}});
      auto node = std::make_shared<NotificationNode>(self);
      (void)self->Register(parent, name, node);
      // A weak reference, so the "emit" callable doesn't hold the node that it is registered on.
      std::weak_ptr<NotificationNode> weak = node;
      (void)self->RegisterCallable(
          node, "emit",
          Native([weak, entry, level](const Context& ctx, std::string title, std::string content,
                                      std::string target) -> Status {
            auto n = weak.lock();
            return n == nullptr ? Status(Fail("notification node is gone"))
                                : n->Emit(ctx, level, entry, title, content, target);
          }));
      return SymbolPtr(node);
    });
    // The first refusal ends the loop. Kinds registered before it are not taken back here.
    if (auto r = RegisterCallable(nullptr, "notification." + entry, std::move(ctor)); !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

}  // namespace

NativePackage NotificationPackage() {
  return NativePackage{"notification", [] { return std::make_shared<Def>(); }};
}

}  // namespace tarvo::flow::providers::native
