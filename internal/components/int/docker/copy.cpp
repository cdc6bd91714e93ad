// Copying files between the robot and a container: "containers/copyTo" packs
// one file into an in-memory tar archive and uploads it into a container
// folder; "containers/copyFrom" streams a container path as a tar archive
// and unpacks it into a robot folder, through the extraction that never
// writes outside its target, never creates links and never follows a link
// already in the target.
#include <istream>
#include <optional>
#include <sstream>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/http/body_streambuf.h"
#include "internal/components/int/docker/ops.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/shared/tgz/tgz.h"

namespace tarvo::kinds::docker {

namespace {

// The last element of a slash path, as the name of an archive entry.
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  if (path.empty()) {
    return ".";
  }
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct CopyFileRequest {
  std::string Container;
  std::string SrcFilePath;
  std::string DstFolder;
};

Result<CopyFileRequest> DecodeCopyRequest(const std::string& payload) {
  auto read = canonical_json::Parse(payload);
  if (!read) {
    return Fail(std::move(read.error()));
  }
  const nlohmann::json parsed = std::move(*read);
  if (parsed.is_null()) {
    return CopyFileRequest{};
  }
  if (!parsed.is_object()) {
    return Fail("cannot decode a {} into a copy request", parsed.type_name());
  }
  CopyFileRequest request;
  const std::pair<const char*, std::string*> members[] = {
      {"container", &request.Container}, {"source", &request.SrcFilePath}, {"destinationFolder", &request.DstFolder}};
  for (const auto& [key, out] : members) {
    const auto it = parsed.find(key);
    if (it == parsed.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return Fail("cannot decode {:?}: {} is not a string", key, it->type_name());
    }
    *out = it->get<std::string>();
  }
  return request;
}

using CopyOperation = Status (*)(const Context&, Engine&, const std::string&, const std::string&, const std::string&);

void cbCopy(C& c, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
            const types::CallableResponseQueue& responses, const std::shared_ptr<Engine>& engine, CopyOperation copy,
            const char* failure) {
  struct CloseOnReturn {
    const types::CallableResponseQueue& responses;
    ~CloseOnReturn() { responses->close(); }
  } closing{responses};
  (void)c;
  auto decoded = DecodeCopyRequest(request->Payload());
  if (!decoded) {
    servicehelpers::SendServiceResponseFailed(ctx, request->TxID(),
                                              "failed to unmarshal request: " + decoded.error().what(), responses);
    return;
  }
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->SetProgressMessage("copying file...");
  Status copied = engine != nullptr ? copy(ctx, *engine, decoded->Container, decoded->SrcFilePath, decoded->DstFolder)
                                    : Fail("the docker client is not set up");
  helper->StopProgress();
  if (!copied) {
    helper->ReportError(copied.error().wrap(failure));
    return;
  }
  helper->ReportResult("");
}

}  // namespace

Result<std::string> createTarArchive(const std::string& source) {
  std::ostringstream buffer;
  auto writer = tgz::NewTarWriter(buffer);
  if (!writer) {
    return Fail(std::move(writer).error());
  }
  auto written = tgz::CreateTarArchive(**writer, tgz::FileInfo{source, BaseName(source)});
  (void)(*writer)->Close();  // the end-of-archive marker
  if (!written) {
    return Fail(std::move(written).error());
  }
  return buffer.str();
}

Status CopyToContainer(const Context& ctx, Engine& engine, const std::string& container, const std::string& source,
                       const std::string& destinationFolder) {
  auto archive = createTarArchive(source);
  if (!archive) {
    return Fail(std::move(archive).error(), "error creating tar archive");
  }
  return engine.CopyToContainer(ctx, container, destinationFolder, std::move(*archive));
}

Status CopyFromContainer(const Context& ctx, Engine& engine, const std::string& container, const std::string& source,
                         const std::string& destinationFolder) {
  auto body = engine.CopyFromContainer(ctx, container, source);
  if (!body) {
    return Fail(std::move(body).error(), "error copying from container");
  }
  http::BodyStreamBuf buffer(**body, http::BodyStreamBuf::OnError::kEnd);
  std::istream in(&buffer);
  auto extracted = tgz::ExtractFromTarArchive(ctx, in, destinationFolder);
  (*body)->Close();
  if (buffer.error()) {
    return Fail(*buffer.error(), "error extracting from tar archive");
  }
  if (!extracted) {
    return Fail(std::move(extracted).error(), "error extracting from tar archive");
  }
  return Ok();
}

void C::Ops::cbCopyTo(C& c, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                      const types::CallableResponseQueue& responses) {
  cbCopy(c, ctx, request, responses, c.client(), &CopyToContainer, "failed to copy file to container");
}

void C::Ops::cbCopyFrom(C& c, const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                        const types::CallableResponseQueue& responses) {
  cbCopy(c, ctx, request, responses, c.client(), &CopyFromContainer, "failed to copy file from container");
}

}  // namespace tarvo::kinds::docker
