// XML-RPC documents: values written as XML-RPC values and read back, and
// the request, response and fault documents of a call.
//
// Writing appends to a buffer and fails (leaving a partial buffer the caller
// drops) for a value it cannot write. Reading walks the document's nodes in
// document order, element names compared by their local name, with every
// text, comment and processing instruction kept in place, so that a value's
// untyped text keeps its surrounding whitespace and a comment where a value
// belongs is refused.
//
// Both directions stop at kMaxDepth levels of nested lists and maps: a peer
// that nests a value a million levels deep gets an error, not a stack
// overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "roswire/xmlrpc/value.h"

namespace tarvo::xmlrpc {

// Lists and maps nested deeper than this are refused, read or written.
inline constexpr int kMaxDepth = 100;

// Text escaped for element content: & < > " ' tab, line feed and carriage
// return as entities or character references; a character XML does not
// allow, or a byte that is not valid UTF-8, as U+FFFD.
std::string xmlEscape(std::string_view text);

// Appends the value's XML-RPC form (what goes between <value> and </value>).
// Fails for an unsigned value of 2^63 or more, which no reader takes back,
// and for a value nested deeper than kMaxDepth.
Status emitValue(std::string& out, const Value& value);

// The documents of a call, each after the XML declaration and one line feed.
Status emitRequest(std::string& out, std::string_view method, const List& args);
Status emitResponse(std::string& out, const Value& result);
Status emitFault(std::string& out, std::int32_t code, std::string_view text);

struct ParsedRequest {
  std::string method;  // as sent, untrimmed
  List args;
};
// A method call document: its method name and its arguments in order.
Result<ParsedRequest> parseRequest(std::string_view document);

struct ParsedResponse {
  bool ok = false;  // true for a normal response, false for a fault
  Value value;      // the first parameter, or the fault's value
};
// A method response document; only its first parameter is read.
Result<ParsedResponse> parseResponse(std::string_view document);

}  // namespace tarvo::xmlrpc
