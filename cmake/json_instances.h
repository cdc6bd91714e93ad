// The JSON library's code that nearly every test and many libraries use,
// compiled once.
//
// nlohmann::json is a class template: every translation unit that parses,
// dumps, compares or builds a json value instantiates and compiles those
// members again, under the sanitizers at -O0 a fifth of a typical test
// file's compile time. The declarations below tell the compiler that the
// members of the common instantiations (the value type, its const iterator,
// the serializer, and the parser and lexer of the inputs parsed most: a
// std::string, a string_view or a C string) are compiled elsewhere, in
// json_instances.cpp (the library tarvo_json_instances). The mutable
// iterator cannot be instantiated whole (its conversion from the const one
// does not compile), so it stays where it is used; member templates (a
// value's get<T>, its constructors from other types) are instantiated where
// they are used too.
//
// The precompiled header of the test programs, and in the shared-library
// build the one of the libraries that depend on the JSON library
// (cmake/TarvoBuild.cmake), carry this header, so no source includes it.
// The names below are the library's internal ones of the 3.11 series; with
// another version this header declares nothing and everything is compiled
// where it is used, as without it. The header adds no name of its own
// (every test file sees it; a namespace here would hide one of the same
// name elsewhere, as tarvo::testing would hide ::testing).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11
#define TARVO_JSON_INSTANCES 1

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::iter_impl<const nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
#endif
