/*
 * Turns message definitions into a tree of types and makes zero-filled messages from it. Build and
 * populateFromSpec call each other down through the message fields, adding one node per type to a
 * map that the whole tree shares. The finished tree is handed out through handles that own the
 * tree and point at one node in it. New messages are filled by a second walk over the same
 * definitions, which finds nested types by name in that map. After the build, the atomic size hint
 * is the part of a node that still changes.
 */
#include "roswire/ros/dynamic_message.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/core.h>

#include "roswire/ros/shared_context.h"

namespace tarvo::ros {

namespace detail {

// One type of a tree. Its address stays fixed once the node is in the tree.
struct TypeNode {
  std::shared_ptr<const msgdefs::MsgSpec> spec;
  // A size hint that any thread may raise while the tree is shared.
  mutable std::atomic<int> jsonPrealloc = 0;
};

// The types of one tree by full name. Built by one call, read-only after.
struct TypeTree : std::enable_shared_from_this<TypeTree> {
  // std::map never moves its elements when others are inserted, so node pointers and references
  // taken during the build stay valid while nested types are added.
  std::map<std::string, TypeNode, std::less<>> nodes;

  // The handle shares ownership of the whole tree, which keeps its raw node pointer valid. The
  // tree must already be held by a shared_ptr, or shared_from_this throws.
  DynamicMessageType Handle(const TypeNode* node) const { return DynamicMessageType(shared_from_this(), node); }
};

}  // namespace detail

namespace {

using detail::TypeNode;
using detail::TypeTree;

// The full names of the types being built, outermost first.
using Chain = std::vector<std::string>;

// Joins the open types and the one that was refused: a chain of "p/A", "p/B" with last "p/C" gives
// "p/A -> p/B -> p/C".
std::string ChainText(const Chain& chain, std::string_view last) {
  std::string out;
  for (const std::string& name : chain) {
    out += name + " -> ";
  }
  out += last;
  return out;
}

Result<const TypeNode*> Build(msgdefs::PkgContext& ctx, std::string_view type_name, std::string_view package_name,
                              TypeTree& tree, Chain& chain);

// Builds the types of the definition's message fields into the tree.
Status populateFromSpec(msgdefs::PkgContext& ctx, TypeNode& node, std::shared_ptr<const msgdefs::MsgSpec> spec,
                TypeTree& tree, Chain& chain) {
  // The field count is read before spec is moved from on the next line. Four fields give a hint of
  // 4 * 3 + 3 = 15.
  node.jsonPrealloc = static_cast<int>(spec->Fields.size()) * 3 + 3;
  node.spec = std::move(spec);
  for (const msgdefs::Field& field : node.spec->Fields) {
    if (field.IsBuiltin) {
      continue;
    }
    Result<const TypeNode*> nested = Build(ctx, field.Type, field.Package, tree, chain);
    if (!nested) {
      return Fail(std::move(nested.error()));
    }
  }
  return Ok();
}

// Returns the node for a type, building it and its nested types if the tree lacks it. The chain is
// the path of types still being built; it is left as it was found on success and on failure, so
// sibling fields start from the same path.
Result<const TypeNode*> Build(msgdefs::PkgContext& ctx, std::string_view type_name, std::string_view package_name,
                              TypeTree& tree, Chain& chain) {
  std::string full_name;
  if (type_name == "Header") {
    full_name = "std_msgs/Header";
  } else if (package_name.empty() || ctx.GetMsgs()->contains(type_name)) {
    full_name = std::string(type_name);
  } else {
    full_name = fmt::format("{}/{}", package_name, type_name);
  }
  // This has to come before the lookup below. A type enters the map before its fields are built,
  // so with A holding B and B holding A, the second A would be found there and returned as if
  // complete, and the zero walk would then descend until its depth limit.
  if (std::find(chain.begin(), chain.end(), full_name) != chain.end()) {
    return Fail("type already in nested chain, message is recursive");
  }
  // A type reached through a second field reuses its node, so the definition is loaded once per
  // tree.
  if (auto known = tree.nodes.find(full_name); known != tree.nodes.end()) {
    return &known->second;
  }
  if (chain.size() >= msgdefs::kMaxNestingDepth) {
    return Fail("message nesting deeper than {} levels: {}", msgdefs::kMaxNestingDepth, ChainText(chain, full_name));
  }
  chain.push_back(full_name);
  Result<std::shared_ptr<const msgdefs::MsgSpec>> spec = ctx.LoadMsg(full_name);
  if (!spec) {
    chain.pop_back();
    return Fail(std::move(spec.error()));
  }
  // The node is stored under the name the loaded definition gives itself. It stays in the map if a
  // nested build fails, but the callers then return the error and drop the whole tree.
  TypeNode& node = tree.nodes[(*spec)->FullName];
  Status filled = populateFromSpec(ctx, node, *spec, tree, chain);
  // Popped before the result is tested, so the failure path restores the chain too.
  chain.pop_back();
  if (!filled) {
    return Fail(std::move(filled.error()));
  }
  return &node;
}

template <class T>
Value ZeroList(const msgdefs::Field& f) {
  // A fixed length of 36 gives 36 zero elements; a length of zero or below gives an empty list.
  return std::vector<T>(f.ArrayLen > 0 ? static_cast<std::size_t>(f.ArrayLen) : 0);
}

// The alternative stored in the Value is what later identifies the field's kind, so each case
// names its exact type; a plain 0 would not select the 8-bit or 16-bit alternative.
Value ZeroScalarOrList(const msgdefs::Field& f) {
  using msgdefs::BuiltInType;
  const bool list = f.IsArray;
  switch (f.BuiltInType) {
    case BuiltInType::kBool:
      return list ? ZeroList<bool>(f) : Value(false);
    case BuiltInType::kInt8:
      return list ? ZeroList<std::int8_t>(f) : Value(std::int8_t{0});
    case BuiltInType::kInt16:
      return list ? ZeroList<std::int16_t>(f) : Value(std::int16_t{0});
    case BuiltInType::kInt32:
      return list ? ZeroList<std::int32_t>(f) : Value(std::int32_t{0});
    case BuiltInType::kInt64:
      return list ? ZeroList<std::int64_t>(f) : Value(std::int64_t{0});
    case BuiltInType::kUint8:
      return list ? ZeroList<std::uint8_t>(f) : Value(std::uint8_t{0});
    case BuiltInType::kUint16:
      return list ? ZeroList<std::uint16_t>(f) : Value(std::uint16_t{0});
    case BuiltInType::kUint32:
      return list ? ZeroList<std::uint32_t>(f) : Value(std::uint32_t{0});
    case BuiltInType::kUint64:
      return list ? ZeroList<std::uint64_t>(f) : Value(std::uint64_t{0});
    case BuiltInType::kFloat32:
      return list ? ZeroList<JsonFloat32>(f) : Value(JsonFloat32{});
    case BuiltInType::kFloat64:
      return list ? ZeroList<JsonFloat64>(f) : Value(JsonFloat64{});
    case BuiltInType::kString:
      return list ? ZeroList<std::string>(f) : Value(std::string());
    case BuiltInType::kTime:
      return list ? ZeroList<Time>(f) : Value(Time{});
    case BuiltInType::kDuration:
      return list ? ZeroList<Duration>(f) : Value(Duration{});
    case BuiltInType::kMessage:
      break;
  }
  return Value(false);  // not reached: message fields are filled by the caller
}

// Fills data with the zero value of every field, in definition order; stops
// at the first field whose nested type is missing.
Status zeroValueData(const DynamicMessageType& type, FieldMap& data, std::size_t depth) {
  // Works by recursion, with depth 0 for the outermost message. An error stops the walk and leaves
  // the entries already stored in data.
  const std::shared_ptr<const msgdefs::MsgSpec> spec = type.spec();
  if (!spec) {
    return Fail("dynamic message type spec is nil");
  }
  // The type's tree was built within the bound; this keeps the walk bounded
  // whatever the tree.
  if (depth > msgdefs::kMaxNestingDepth) {
    return Fail("message nesting deeper than {} levels at {}", msgdefs::kMaxNestingDepth, spec->FullName);
  }
  for (const msgdefs::Field& f : spec->Fields) {
    if (f.IsBuiltin) {
      data.insert_or_assign(f.Name, ZeroScalarOrList(f));
      continue;
    }
    Result<DynamicMessageType> nested = type.getNestedTypeFromField(f);
    if (!nested) {
      return Fail(std::move(nested.error()), "Field: {}", f.Name);
    }
    // Called once per element, because a Value holds a nested message by reference: one message
    // put in several slots would make a change to one element appear in all of them.
    auto make = [&]() -> Result<std::shared_ptr<DynamicMessage>> {
      auto message = std::make_shared<DynamicMessage>(*nested);
      if (Status s = zeroValueData(*nested, message->Data(), depth + 1); !s) {
        return Fail(std::move(s.error()));
      }
      return message;
    };
    if (!f.IsArray) {
      Result<std::shared_ptr<DynamicMessage>> message = make();
      if (!message) {
        return Fail(std::move(message.error()));
      }
      data.insert_or_assign(f.Name, std::move(*message));
      continue;
    }
    MessageList list;
    // An array without a positive length skips the loop, so the field is still stored, as an empty
    // list.
    for (std::int32_t i = 0; i < f.ArrayLen; ++i) {
      Result<std::shared_ptr<DynamicMessage>> message = make();
      if (!message) {
        return Fail(std::move(message.error()));
      }
      list.push_back(std::move(*message));
    }
    data.insert_or_assign(f.Name, std::move(list));
  }
  return Ok();
}

}  // namespace

std::string DynamicMessageType::MD5Sum() const { return node_ != nullptr && node_->spec ? node_->spec->MD5Sum : ""; }
std::string DynamicMessageType::Name() const { return node_ != nullptr && node_->spec ? node_->spec->FullName : ""; }
std::string DynamicMessageType::Text() const { return node_ != nullptr && node_->spec ? node_->spec->Text : ""; }

std::shared_ptr<const msgdefs::MsgSpec> DynamicMessageType::spec() const {
  return node_ != nullptr ? node_->spec : nullptr;
}

int DynamicMessageType::jsonPrealloc() const {
  // Relaxed order is enough, since the number is a hint and no other data is published through it.
  return node_ != nullptr ? node_->jsonPrealloc.load(std::memory_order_relaxed) : 0;
}

void DynamicMessageType::raiseJsonPrealloc(int size) const {
  if (node_ == nullptr) {
    return;
  }
  int seen = node_->jsonPrealloc.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop tests again against the current value. Raising 15
  // to 40 while another thread stores 50 makes seen 50 and ends the loop, so the hint never goes
  // down.
  while (seen < size && !node_->jsonPrealloc.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

std::shared_ptr<Message> DynamicMessageType::NewMessage() const { return NewDynamicMessage(); }

std::shared_ptr<DynamicMessage> DynamicMessageType::NewDynamicMessage() const {
  // The message takes its own copy of this handle, so the type tree lives at least as long as the
  // message.
  auto message = std::make_shared<DynamicMessage>(*this);
  // A failure leaves the fields filled before it; a type built from package
  // files never fails here.
  (void)zeroValueData(*this, message->Data(), 0);
  return message;
}

Result<DynamicMessageType> DynamicMessageType::getNestedTypeFromField(const msgdefs::Field& field) const {
  if (!tree_) {
    return Fail("cannot get nested type from invalid dynamic message type");
  }
  // The lookup covers the whole tree, not just the types below this node. The key is the field's
  // package and short type, such as "geometry_msgs/Point", and it has to match the full name under
  // which the node was stored.
  const std::string key = fmt::format("{}/{}", field.Package, field.Type);
  const auto it = tree_->nodes.find(key);
  if (it == tree_->nodes.end()) {
    return Fail("fieldtype: {}: nested map does not contain requested field", key);
  }
  return tree_->Handle(&it->second);
}

// Names come out in the map's sorted order. A handle on a nested type lists the same names as the
// root's handle, since both share one tree.
std::vector<std::string> DynamicMessageType::NestedTypeNames() const {
  std::vector<std::string> names;
  if (tree_) {
    for (const auto& [name, node] : tree_->nodes) {
      names.push_back(name);
    }
  }
  return names;
}

Result<DynamicMessageType> detail::BuildMessageType(msgdefs::PkgContext& ctx, std::string_view type_name,
                                                    std::string_view package_name) {
  auto tree = std::make_shared<TypeTree>();
  Chain chain;
  Result<const TypeNode*> root = Build(ctx, type_name, package_name, *tree, chain);
  if (!root) {
    return Fail(std::move(root.error()));
  }
  return tree->Handle(*root);
}

Result<DynamicMessageType> newDynamicMessageTypeNested(std::string_view type_name, std::string_view package_name) {
  // Held to the end of the build, whatever the bridge sets meanwhile.
  const std::shared_ptr<msgdefs::PkgContext> ctx = SharedPkgContext();
  return detail::BuildMessageType(*ctx, type_name, package_name);
}

Result<DynamicMessageType> NewDynamicMessageTypeLiteral(std::string_view type_name) {
  // With an empty package, the name is looked up as given, apart from the special case for
  // "Header".
  return newDynamicMessageTypeNested(type_name, "");
}

Result<DynamicMessageType> NewDynamicMessageTypeFromSpec(std::shared_ptr<const msgdefs::MsgSpec> spec) {
  if (!spec) {
    return Fail("spec is empty");
  }
  const std::shared_ptr<msgdefs::PkgContext> ctx = SharedPkgContext();
  auto tree = std::make_shared<TypeTree>();
  // The given definition is the root and is not loaded from the context, so this does by hand what
  // Build does for other types. Putting its name in the chain first lets a nested type that leads
  // back to it be refused as recursive.
  Chain chain = {spec->FullName};
  // The node is made while spec still holds the definition; the call below moves it away.
  TypeNode& node = tree->nodes[spec->FullName];
  if (Status filled = populateFromSpec(*ctx, node, std::move(spec), *tree, chain); !filled) {
    return Fail(std::move(filled.error()));
  }
  return tree->Handle(&node);
}

}  // namespace tarvo::ros
