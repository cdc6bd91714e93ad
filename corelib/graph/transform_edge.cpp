#include "corelib/graph/transform_edge.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/internal.h"

namespace tarvo::graph {
namespace {

// A value in its default text form, for messages: a string as its text.
std::string ValueText(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : canonical_json::LenientDump(value);
}

// The list as doubles: "unable to extract slice from data" for a value that
// is not a list, "unable to convert value to float64: ..." for an element
// that is not a number.
Result<nlohmann::json> ToDoubles(const nlohmann::json& value) {
  if (!value.is_array()) {
    return Fail("unable to extract slice from data");
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& element : value) {
    if (!element.is_number()) {
      return Fail("unable to convert value to float64: {}", ValueText(element));
    }
    out.push_back(element.get<double>());
  }
  return out;
}

bool IsListOfDoubles(const nlohmann::json& value) {
  if (!value.is_array()) {
    return false;
  }
  for (const auto& element : value) {
    if (!element.is_number_float()) {
      return false;
    }
  }
  return true;
}

class TransformEdgeImp final : public EdgeBase<TransformEdge> {
 public:
  TransformEdgeImp(EdgeFields fields, DataMap data) : EdgeBase(std::move(fields)), data_(std::move(data)) {
    core::MutexLock lock(mu_);
    readMatrix();
  }

  void Data(XXX /*key*/, const DataVisitor& visit) const override {
    // Holds the data lock for the whole walk: the visitor must not call a
    // data operation of this edge.
    core::MutexLock lock(mu_);
    Walk(data_, visit);
  }
  Result<nlohmann::json> GetData(XXX /*key*/, std::string_view name) const override {
    core::MutexLock lock(mu_);
    return GetFrom(data_, name);
  }
  Result<std::string> MarshalJSON() const override {
    core::MutexLock lock(mu_);
    return f_.Record(data_);
  }
  Status SetData(XXX /*key*/, const Context& ctx, std::string_view name, const nlohmann::json& value) override {
    {
      core::MutexLock lock(mu_);
      if (name == kTransformMatrixKey) {
        if (!value.is_array()) {
          return Fail("invalid transform data");
        }
        auto doubles = ToDoubles(value);
        if (!doubles) {
          return Fail(doubles.error(), "unable to convert transform to float slice");
        }
        data_.insert_or_assign(std::string(name), std::move(*doubles));
        readMatrix();
      } else {
        // An absent value is stored as one: the name stays.
        data_.insert_or_assign(std::string(name), value);
      }
    }
    report(ctx);
    return Ok();
  }
  Status SetExternalData(XXX /*key*/, const Context& ctx, std::string_view name,
                         std::shared_ptr<const graph::ExternalData> reference) override {
    f_.externalData.insert_or_assign(std::string(name), std::move(reference));
    report(ctx);
    return Ok();
  }

  // Stricter than construction: the record must hold a matrix.
  Status UnmarshalJSON(std::string_view text) override {
    auto record = ParseRecord(text);
    if (!record) {
      return Fail(record.error());
    }
    if (auto data = record->find("data"); data == record->end() || data->is_null()) {
      return Fail("nil data");
    }
    auto fields = ReadFields(*record);
    if (!fields) {
      return Fail(fields.error());
    }
    auto matrix = fields->data.find(kTransformMatrixKey);
    if (matrix == fields->data.end()) {
      return Fail("no transform data");
    }
    auto doubles = ToDoubles(matrix->second);
    if (!doubles) {
      return Fail(doubles.error());
    }
    matrix->second = std::move(*doubles);
    take(*fields);
    core::MutexLock lock(mu_);
    data_ = std::move(fields->data);
    readMatrix();
    return Ok();
  }

  Result<transform::Matrix4> GetTransform() const override {
    std::vector<double> elements;
    {
      core::MutexLock lock(mu_);
      if (matrix_) {
        return *matrix_;
      }
      auto it = data_.find(kTransformMatrixKey);
      if (it == data_.end() || !IsListOfDoubles(it->second)) {
        return Fail("no transform in data");
      }
      elements.reserve(it->second.size());
      for (const auto& element : it->second) {
        elements.push_back(element.get<double>());
      }
    }
    return transform::NewMatrix4FromSlice(elements);
  }

  void SetTransform(const Context& ctx, const std::optional<transform::Matrix4>& matrix) override {
    if (!matrix) {
      return;
    }
    {
      core::MutexLock lock(mu_);
      data_.insert_or_assign(std::string(kTransformMatrixKey), nlohmann::json(matrix->Slice()));
      readMatrix();
    }
    report(ctx);  // after the lock: the hook writes the edge again
  }

 private:
  // The stored matrix as a value, read once at each change of it, so that
  // the many reads of a search do not walk the stored list; nothing when the
  // data holds no list of 16 numbers (GetTransform then says why).
  void readMatrix() TARVO_REQUIRES(mu_) {
    matrix_.reset();
    auto it = data_.find(kTransformMatrixKey);
    if (it == data_.end() || !IsListOfDoubles(it->second) || it->second.size() != 16) {
      return;
    }
    std::array<double, 16> elements{};
    for (std::size_t i = 0; i < elements.size(); ++i) {
      elements[i] = it->second[i].get<double>();
    }
    if (auto matrix = transform::NewMatrix4FromSlice(elements)) {
      matrix_ = *matrix;
    }
  }

  mutable core::Mutex mu_;
  DataMap data_ TARVO_GUARDED_BY(mu_);
  std::optional<transform::Matrix4> matrix_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

Result<std::shared_ptr<Edge>> NewTransformEdge(std::weak_ptr<Map> /*map*/, ContentChangeHook reportContentChange,
                                               const std::string& id, const std::string& edgeType,
                                               const DataMap& data, const ExternalDataMap& externalData,
                                               std::span<const EdgeOption> options) {
  DataMap copied = data;
  if (auto matrix = copied.find(kTransformMatrixKey); matrix != copied.end() && !IsListOfDoubles(matrix->second)) {
    auto doubles = ToDoubles(matrix->second);
    if (!doubles) {
      return Fail(doubles.error(), "unable to convert transform to float slice");
    }
    matrix->second = std::move(*doubles);
  }
  auto edge = std::make_shared<TransformEdgeImp>(
      NewEdgeFields(id, edgeType, externalData, std::move(reportContentChange)), std::move(copied));
  if (auto applied = ApplyOptions(*edge, options); !applied) {
    return Fail(applied.error());
  }
  return edge;
}

}  // namespace tarvo::graph
