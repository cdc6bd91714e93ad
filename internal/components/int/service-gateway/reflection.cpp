#include "internal/components/int/service-gateway/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>
#include <vector>

namespace tarvo::kinds::service_gateway {

namespace {

namespace gp = google::protobuf;

// The file and every file it imports that the stream has not sent yet,
// dependencies after the file.
template <class FileResponse>
void AddFile(const gp::FileDescriptor* file, std::set<std::string>& sent, FileResponse* out) {
  std::vector<const gp::FileDescriptor*> pending{file};
  while (!pending.empty()) {
    const gp::FileDescriptor* next = pending.back();
    pending.pop_back();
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
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const gp::FieldDescriptor* e : extensions) {
        numbers->add_extension_number(e->number());
      }
      return;
    }
    default:
      response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
      response.mutable_error_response()->set_error_message("The server does not support this request.");
      return;
  }
}

template <class Request, class Response>
grpc::Status Serve(const ReflectionOptions& options, grpc::ServerContext* call,
                   grpc::ServerReaderWriter<Response, Request>* stream, bool checked) {
  if (checked && options.admit) {
    if (auto admitted = options.admit(*call); !admitted) {
      return admitted.error();
    }
  }
  // The run's end cancels the call, which ends the read below.
  CancelCallback stop = options.run.on_cancel([call] { call->TryCancel(); });
  std::set<std::string> sent;
  Request request;
  while (stream->Read(&request)) {
    Response response;
    Answer(options, request, sent, response);
    if (!stream->Write(response)) {
      break;
    }
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status ReflectionV1Alpha::ServerReflectionInfo(
    grpc::ServerContext* call,
    grpc::ServerReaderWriter<::grpc::reflection::v1alpha::ServerReflectionResponse,
                             ::grpc::reflection::v1alpha::ServerReflectionRequest>* stream) {
  return Serve(options_, call, stream, false);
}

grpc::Status ReflectionV1::ServerReflectionInfo(
    grpc::ServerContext* call,
    grpc::ServerReaderWriter<::grpc::reflection::v1::ServerReflectionResponse,
                             ::grpc::reflection::v1::ServerReflectionRequest>* stream) {
  return Serve(options_, call, stream, true);
}

}  // namespace tarvo::kinds::service_gateway
