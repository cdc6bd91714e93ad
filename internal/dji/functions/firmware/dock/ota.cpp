/*
 * Turns a list of devices into one JSON upgrade request, and turns the progress messages that
 * follow back into typed events, all over a router. Sending builds an ordered tree, dumps it to
 * text and makes one service call. Listening registers a handler under a fresh id, parks the
 * caller on the context and unsubscribes once it ends. Parsing is lenient about absence but strict
 * about type: a missing or null member keeps its default, while a wrong type rejects the whole
 * event. The client keeps no state besides its router.
 */
#include "internal/dji/functions/firmware/dock/ota.h"

#include <nlohmann/json.hpp>

#include "corelib/randomid/randomid.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/shared/whole_number.h"

namespace tarvo::dji::firmware::dock {

const std::vector<std::string> FirmwareVersionPropertyName = {"firmware_version"};
const std::vector<std::string> CompatibleStatusPropertyName = {"compatible_status"};
const std::vector<std::string> FirmwareUpgradeStatusPropertyName = {"firmware_upgrade_status"};
const std::vector<std::string> WPMZVersionPropertyName = {"wpmz_version"};

namespace {

constexpr const char* kCreate = "ota_create";
constexpr const char* kProgress = "ota_progress";

using nlohmann::json;

// Reads an integer member, if present; a member of another type fails.
tarvo::Status ReadInt(const json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    // out stays untouched, so an absent member keeps the caller's initial value, which is 0 in
    // each use below.
    return Ok();
  }
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return Fail("\"{}\" is not an integer", key);
  }
  // The library holds integers above the signed range as unsigned, so 9223372036854775808 passes
  // the type check above and is refused here instead of wrapping to a negative number.
  auto whole = shared::WholeNumber<std::int64_t>(*it);
  if (!whole) {
    return Fail(whole.error(), "\"{}\"", key);
  }
  out = *whole;
  return Ok();
}

// A device of the request, its members in the order the dock reads them.
nlohmann::ordered_json OrderedDevice(const Device& d) {
  return nlohmann::ordered_json{{"sn", d.SerialNumber},
                                {"product_version", d.ProductVersion},
                                {"file_url", d.FileURL},
                                {"md5", d.MD5},
                                {"file_size", d.FileSize},
                                {"file_name", d.FileName},
                                {"firmware_upgrade_type", d.FirmwareUpgradeType.Value()}};
}

// The object member, null when absent or null; a member of another type fails.
tarvo::Result<const json*> ReadObject(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    // Success with a null pointer means absent, so callers test the Result first and the pointer
    // second.
    return nullptr;
  }
  if (!it->is_object()) {
    return Fail("\"{}\" is not an object", key);
  }
  // Points into the caller's tree, so it is valid only while that tree lives unchanged.
  return &*it;
}

class ClientImp final : public Client {
 public:
  explicit ClientImp(std::shared_ptr<named::router::Router> router) : router_(std::move(router)) {}

  tarvo::Status CallOTACreate(const Context& ctx, const std::vector<Device>& devices) override {
    std::string data;
    try {
      // The dock reads each device's members in their order.
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const Device& d : devices) {
        list.push_back(OrderedDevice(d));
      }
      nlohmann::ordered_json request = nlohmann::ordered_json::object();
      request["devices"] = std::move(list);
      data = request.dump();
    } catch (const json::exception& e) {
      // dump throws on text that is not valid UTF-8; that becomes an error here, before anything
      // is sent.
      return Fail(Error(e.what()), "error marshalling OTA to raw data");
    }
    if (auto r = router_->CallService(ctx, kCreate, data); !r) {
      return Fail(std::move(r.error()), "failed to call OTA create service");
    }
    return Ok();
  }

  tarvo::Status ListenOTAProgress(const Context& ctx, const logging::Logger& log,
                                  std::function<void(const OTAProgressEvent&)> callback) override {
    // The id names this one subscription, and the unsubscribe at the end must use the same value.
    auto id = randomid::NewUUID();
    if (!id) {
      return Fail(std::move(id.error()), "failed to subscribe to OTA progress event");
    }
    auto handler = [log, callback = std::move(callback)](const std::string& data) {
      auto event = ParseOTAProgressEvent(data);
      if (!event) {
        log.error("failed to unmarshal OTA progress event", {{"err", event.error()}});
        // A malformed event is logged and dropped; the subscription goes on with the next one.
        return;
      }
      callback(*event);
    };
    if (auto s = router_->SubscribeDockEvent(kProgress, *id, std::move(handler)); !s) {
      return Fail(std::move(s.error()), "failed to subscribe to OTA progress event");
    }
    // Events arrive through the handler while this call blocks. The end of the context is the
    // normal way out, so it counts as success.
    ctx.wait();
    (void)router_->UnsubscribeDockEvent(kProgress, *id);
    return Ok();
  }

 private:
  const std::shared_ptr<named::router::Router> router_;
};

}  // namespace

std::pair<std::string, bool> Result::Message() const {
  const auto [text, known] = jobs::ResultMessage(static_cast<jobs::Result>(code_));
  // A code beyond the table's integer range is unknown whatever it truncates to.
  if (code_ != static_cast<jobs::Result>(code_)) {
    return {"unknown error", false};
  }
  return {std::string(text), known};
}

// The plain json type sorts members by key, so the dock's order is lost in this form;
// CallOTACreate therefore uses OrderedDevice directly.
void to_json(nlohmann::json& j, const Device& d) { j = json(OrderedDevice(d)); }

tarvo::Result<OTAProgressEvent> ParseOTAProgressEvent(const std::string& data) {
  // With exceptions off, invalid text gives a discarded value. That is not an object, so bad
  // syntax and a wrong top level such as [1] fail in the same check.
  const json j = json::parse(data, nullptr, false);
  if (!j.is_object()) {
    return Fail("event data is not a JSON object");
  }
  OTAProgressEvent event;
  std::int64_t result = 0;
  if (auto s = ReadInt(j, "result", result); !s) {
    return Fail(std::move(s.error()));
  }
  event.Result = dock::Result(result);
  auto output = ReadObject(j, "output");
  if (!output) {
    return Fail(std::move(output.error()));
  }
  // A message such as {"result":5} is complete without output, and Output stays empty.
  if (*output == nullptr) {
    return event;
  }
  const json& o = **output;
  dock::Output out;
  if (auto it = o.find("status"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail("\"status\" is not a string");
    }
    out.Status = dock::Status(it->get<std::string>());
  }
  auto progress = ReadObject(o, "progress");
  if (!progress) {
    return Fail(std::move(progress.error()));
  }
  // An empty progress object still sets Progress, with both numbers 0, which callers can tell from
  // an absent one.
  if (*progress != nullptr) {
    dock::Progress p;
    std::int64_t step = 0;
    if (auto s = ReadInt(**progress, "percent", p.Percent); !s) {
      return Fail(std::move(s.error()));
    }
    if (auto s = ReadInt(**progress, "current_step", step); !s) {
      return Fail(std::move(s.error()));
    }
    p.CurrentStep = Step(step);
    out.Progress = p;
  }
  auto ext = ReadObject(o, "ext");
  if (!ext) {
    return Fail(std::move(ext.error()));
  }
  if (*ext != nullptr) {
    dock::Ext e;
    if (auto s = ReadInt(**ext, "rate", e.Rate); !s) {
      return Fail(std::move(s.error()));
    }
    out.Ext = e;
  }
  event.Output = std::move(out);
  return event;
}

std::shared_ptr<Client> New(std::shared_ptr<named::router::Router> router) {
  return std::make_shared<ClientImp>(std::move(router));
}

}  // namespace tarvo::dji::firmware::dock
