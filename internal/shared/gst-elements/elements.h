// What a gst-launch-1.0 pipeline text makes, read the way gst-launch-1.0
// reads its argument words, and the check applied to pipelines that come
// from operators and callers rather than from the robot's configuration.
//
//   auto words = std::vector<std::string>{"gst-launch-1.0", "videotestsrc", "!", "filesink", "location=/x"};
//   ElementsOf(words)           // {"videotestsrc", "filesink"}
//   CheckPipelineElements(words, {})          // refused: filesink writes files
//   CheckPipelineElements(words, {"filesink"})   // a deployment that allows it
//
// Running a camera pipeline is what those pipelines are for; reading or
// writing files, sending media elsewhere over the network and listening for
// connections are not. File sources and sinks, the elements that reach files
// through a URI, properties that name files (buffers' temporary-file
// templates included), the network sinks, server sources (tcpserversrc, SRT
// in listener or rendezvous mode) and URI elements other than network
// sources are refused; network sources that cameras need (rtspsrc, udpsrc,
// souphttpsrc and rtsp/http URIs as sources) are kept.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::gst_elements {

// One element of a pipeline text: its factory name, or the URI it is made
// from, and whether something links into it (an element after "!").
struct Element {
  std::string name;
  bool uri = false;
  bool linked_into = false;
};

// The elements of an argument vector whose first word is the program:
// every element after "!", the first of each chain, bins named by their
// factory ("bin.( ... )") and elements made from URIs; properties
// ("key=value", quoted values across words included), caps, references to
// named elements ("name." and "name.pad"), options and parentheses are no
// elements.
std::vector<Element> ElementsOf(const std::vector<std::string>& words);

// Whether a factory name is refused unless a deployment allows it.
bool RefusedByDefault(std::string_view name);

// Fails with "refused pipeline element <name>: ..." for the first element
// that is refused and not among `allowed` (factory names, or URI schemes
// followed by "://", compared without regard to case).
Status CheckPipelineElements(const std::vector<std::string>& words, const std::set<std::string>& allowed);

// The words with "address=127.0.0.1" after the properties of every source
// that receives on a local port (udpsrc, ristsrc, rtpsrc) and names no
// address of its own ("address", "multicast-group", or a "uri" with a host):
// those sources listen on every interface by default, and one a caller adds
// receives only from this host unless its text says otherwise. Elements
// among `allowed` (a deployment's choice) are left as they are.
std::vector<std::string> ListenOnLoopback(const std::vector<std::string>& words, const std::set<std::string>& allowed);

}  // namespace tarvo::gst_elements
