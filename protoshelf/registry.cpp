#include "protoshelf/registry.h"

#include <google/protobuf/descriptor.h>

#include "pipeline/lantern.pb.h"
#include "protoshelf/common/v1/common.pb.h"
#include "protoshelf/echo/v1/echo.pb.h"
#include "protoshelf/edmund/v2/edmund.pb.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"
#include "protoshelf/placemat/v1/placemat.pb.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "protoshelf/telemetry/v2/message.pb.h"
#include "protoshelf/telemetry/v2/sender.pb.h"
#include "protoshelf/tumbler/v1/event.pb.h"
#include "protoshelf/uri/v1/uri.pb.h"
#include "quoits/quoits.pb.h"
#include "tusker/tusker.v1.pb.h"
#include "tusker/uri.v1.pb.h"

namespace tarvo::protoshelf {

namespace {

struct Schema {
  // The file's generated descriptor table. Referring to it makes the linker
  // keep the file's object, whose start-up code adds the file to the pool.
  const void* table;
  const char* name;
};

const Schema kSchemas[] = {
    {&descriptor_table_common_2fv1_2fcommon_2eproto, "common/v1/common.proto"},
    {&descriptor_table_echo_2fv1_2fecho_2eproto, "echo/v1/echo.proto"},
    {&descriptor_table_edmund_2fv2_2fedmund_2eproto, "edmund/v2/edmund.proto"},
    {&descriptor_table_kestrel_2fv1_2fkestrel_2eproto, "kestrel/v1/kestrel.proto"},
    {&descriptor_table_placemat_2fv1_2fplacemat_2eproto, "placemat/v1/placemat.proto"},
    {&descriptor_table_telemetry_2fv1_2ftelemetry_2eproto, "telemetry/v1/telemetry.proto"},
    {&descriptor_table_telemetry_2fv2_2fmessage_2eproto, "telemetry/v2/message.proto"},
    {&descriptor_table_telemetry_2fv2_2fsender_2eproto, "telemetry/v2/sender.proto"},
    {&descriptor_table_tumbler_2fv1_2fevent_2eproto, "tumbler/v1/event.proto"},
    {&descriptor_table_uri_2fv1_2furi_2eproto, "uri/v1/uri.proto"},
    {&descriptor_table_quoits_2eproto, "quoits.proto"},
    {&descriptor_table_tusker_2ev1_2eproto, "tusker.v1.proto"},
    {&descriptor_table_uri_2ev1_2eproto, "uri.v1.proto"},
    {&descriptor_table_lantern_2eproto, "lantern.proto"},
};

}  // namespace

void RegisterAllSchemas() {
  // Builds each file's descriptors (and those of its imports) in the pool, so
  // that lookups by name find them from now on.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const Schema& schema : kSchemas) {
    // A volatile store keeps the reference through optimisation.
    const void* volatile table = schema.table;
    (void)table;
    pool->FindFileByName(schema.name);
  }
}

}  // namespace tarvo::protoshelf
