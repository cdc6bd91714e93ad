/*
 * Answers gRPC server reflection in its v1alpha and v1 forms through one set of templates, as
 * their message types differ but their field names agree. Open applies the admission check where
 * asked and creates a Stream, which reads a request, has Answer fill the response and writes it
 * before reading again. Descriptors come from the pool of types linked into the program, the
 * service names from the options. A stream holds the options by reference, so they must outlive
 * it.
 */
#include "internal/components/int/service-gateway/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/mutex.h"

namespace tarvo::kinds::service_gateway {

namespace {

namespace gp = google::protobuf;

// The file and every file it imports that the stream has not sent yet,
// dependencies after the file.
template <class FileResponse>
void AddFile(const gp::FileDescriptor* file, std::set<std::string>& sent, FileResponse* out) {
  // Worked as a stack, so the last import is taken first. If A imports B and C, and both import D,
  // the order is A, C, D, B; the second D is dropped by the insert below.
  std::vector<const gp::FileDescriptor*> pending{file};
  while (!pending.empty()) {
    const gp::FileDescriptor* next = pending.back();
    pending.pop_back();
    // sent lasts as long as the stream, so a file asked for again comes back as a file response
    // with nothing in it.
    if (!sent.insert(next->name()).second) {
      continue;
    }
    gp::FileDescriptorProto proto;
    next->CopyTo(&proto);
    proto.SerializeToString(out->add_file_descriptor_proto());
    for (int i = 0; i < next->dependency_count(); ++i) {
      pending.push_back(next->dependency(i));
    }
  }
}

template <class Response>
void NotFound(Response& response, const char* message) {
  // The error is part of the response message, so a failed lookup leaves the stream open for the
  // next request.
  response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  response.mutable_error_response()->set_error_message(message);
}

template <class Request, class Response>
void Answer(const ReflectionOptions& options, const Request& request, std::set<std::string>& sent,
            Response& response) {
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  switch (request.message_request_case()) {
    case Request::kListServices:
      for (const std::string& name : options.services) {
        response.mutable_list_services_response()->add_service()->set_name(name);
      }
      return;
    case Request::kFileByFilename:
      if (const gp::FileDescriptor* file = pool->FindFileByName(request.file_by_filename())) {
        AddFile(file, sent, response.mutable_file_descriptor_response());
      } else {
        NotFound(response, "File not found.");
      }
      return;
    case Request::kFileContainingSymbol:
      if (const gp::FileDescriptor* file = pool->FindFileContainingSymbol(request.file_containing_symbol())) {
        AddFile(file, sent, response.mutable_file_descriptor_response());
      } else {
        NotFound(response, "Symbol not found.");
      }
      return;
    case Request::kFileContainingExtension: {
      const gp::Descriptor* type = pool->FindMessageTypeByName(request.file_containing_extension().containing_type());
      // The lookup by number needs a type, so an unknown type is caught first and ends in the same
      // error as an unknown number.
      const gp::FieldDescriptor* extension =
          type == nullptr ? nullptr
                          : pool->FindExtensionByNumber(type, request.file_containing_extension().extension_number());
      if (extension != nullptr) {
        AddFile(extension->file(), sent, response.mutable_file_descriptor_response());
      } else {
        NotFound(response, "Extension not found.");
      }
      return;
    }
    case Request::kAllExtensionNumbersOfType: {
      const gp::Descriptor* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        NotFound(response, "Type not found.");
        return;
      }
      std::vector<const gp::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      // A known type without extensions gets its name and an empty list, not an error.
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const gp::FieldDescriptor* e : extensions) {
        numbers->add_extension_number(e->number());
      }
      return;
    }
    // A request with none of the fields set lands here too.
    default:
      response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
      response.mutable_error_response()->set_error_message("The server does not support this request.");
      return;
  }
}

// One reflection stream: each request read is answered, then the next is
// read; the run's end finishes the stream. No operation starts once it is
// finished (the run may end it from another thread).
template <class Request, class Response>
class Stream final : public grpc::ServerBidiReactor<Request, Response> {
 public:
  Stream(const ReflectionOptions& options, std::optional<grpc::Status> refused) : options_(options) {
    // A refused stream never reads. stop_ stays empty, since nothing is left for the run's end to
    // finish.
    if (refused) {
      core::MutexLock lock(mu_);
      finished_ = true;
      this->Finish(std::move(*refused));
      return;
    }
    // Registered before mu_ is taken, because End locks mu_ itself and a callback run at once
    // would deadlock. The run may also end before the next line, hence the test of finished_
    // before the first read.
    stop_ = options_.run.on_cancel([this] { End(); });
    core::MutexLock lock(mu_);
    if (!finished_) {
      this->StartRead(&request_);
    }
  }

  void OnReadDone(bool ok) override {
    // No further request can be read, so the stream finishes with OK.
    if (!ok) {
      End();
      return;
    }
    // The response is reused and Answer appends to its lists: uncleared, a second list request
    // would return each service name twice.
    response_.Clear();
    // Needs no lock: reads and writes alternate, so no other callback uses these members
    // meanwhile, and End touches only finished_.
    Answer(options_, request_, sent_, response_);
    // The test and the start share one lock, so End on another thread cannot finish the stream
    // between them.
    core::MutexLock lock(mu_);
    if (!finished_) {
      this->StartWrite(&response_);
    }
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      End();
      return;
    }
    core::MutexLock lock(mu_);
    if (!finished_) {
      this->StartRead(&request_);
    }
  }
  void OnDone() override {
    // Waits for a run's end that is finishing the stream right now.
    stop_ = CancelCallback();
    delete this;
  }

 private:
  void End() {
    core::MutexLock lock(mu_);
    // A failed read or write and the run's end may meet here; only the first may call Finish,
    // which gRPC accepts once per stream.
    if (!finished_) {
      finished_ = true;
      this->Finish(grpc::Status::OK);
    }
  }

  const ReflectionOptions& options_;
  std::set<std::string> sent_;
  Request request_;
  // gRPC uses it from StartWrite until OnWriteDone, so it is a member and is not changed in
  // between.
  Response response_;
  core::Mutex mu_;
  bool finished_ TARVO_GUARDED_BY(mu_) = false;
  CancelCallback stop_;
};

template <class Request, class Response>
grpc::ServerBidiReactor<Request, Response>* Open(const ReflectionOptions& options, grpc::CallbackServerContext* call,
                                                 bool checked) {
  std::optional<grpc::Status> refused;
  // Without an admit function there is no check, even for a stream opened as checked.
  if (checked && options.admit) {
    if (auto admitted = options.admit(*call); !admitted) {
      refused = admitted.error();
    }
  }
  // A refusal needs a stream as well, because its status reaches the client through Finish.
  return new Stream<Request, Response>(options, std::move(refused));
}

}  // namespace

grpc::ServerBidiReactor<::grpc::reflection::v1alpha::ServerReflectionRequest,
                        ::grpc::reflection::v1alpha::ServerReflectionResponse>*
ReflectionV1Alpha::ServerReflectionInfo(grpc::CallbackServerContext* call) {
  // The false skips admit, so this version answers callers without a token; v1 below passes true.
  return Open<::grpc::reflection::v1alpha::ServerReflectionRequest,
              ::grpc::reflection::v1alpha::ServerReflectionResponse>(options_, call, false);
}

grpc::ServerBidiReactor<::grpc::reflection::v1::ServerReflectionRequest,
                        ::grpc::reflection::v1::ServerReflectionResponse>*
ReflectionV1::ServerReflectionInfo(grpc::CallbackServerContext* call) {
  return Open<::grpc::reflection::v1::ServerReflectionRequest, ::grpc::reflection::v1::ServerReflectionResponse>(
      options_, call, true);
}

}  // namespace tarvo::kinds::service_gateway
