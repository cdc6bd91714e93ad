// The grammar of message, service and action definitions.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "corelib/strings/strings.h"
#include "roswire/msgdefs/context.h"

namespace tarvo::msgdefs {

namespace {

// A line without its comment and surrounding white space.
std::string_view Clean(std::string_view line) { return strings::Trim(line.substr(0, line.find('#'))); }

// Reads one "type name=value" line. It takes the raw line rather than the cleaned one because a
// string value may contain "#", which cleaning would cut off.
Result<Constant> LoadConstantLine(std::string_view line) {
  const std::string_view cleaned = Clean(line);
  const std::size_t space = cleaned.find_first_of(strings::kAsciiWhitespace);
  if (space == std::string_view::npos) {
    return Fail("Could not find a constant name after the type name");
  }
  const std::string_view type = cleaned.substr(0, space);
  // Checked before the value is looked at, so a constant of a message type fails here with the
  // type named.
  if (!IsPrimitiveType(type)) {
    return Fail("[{}] is not a legal constant type", type);
  }
  std::string_view name;
  std::string_view value_text;
  if (type == "string") {
    // The value runs to the end of the line: a "#" and trailing blanks are
    // part of it. The line's indentation is not.
    const std::string_view raw = strings::TrimLeft(line);
    // The cleaned line starts with "string" and white space, so the search in the raw line must
    // find a position too.
    const std::string_view rest = raw.substr(raw.find_first_of(strings::kAsciiWhitespace));
    // The first "=" splits name from value, so "string S=a=b" gives the value "a=b".
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return Fail("A constant definition requires its value");
    }
    name = strings::Trim(rest.substr(0, eq));
    value_text = strings::TrimLeft(rest.substr(eq + 1));
  } else {
    const std::string_view rest = strings::Trim(cleaned.substr(space));
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return Fail("A constant definition requires its value");
    }
    name = strings::Trim(rest.substr(0, eq));
    value_text = strings::Trim(rest.substr(eq + 1));
  }
  Result<ConstantValue> value = convertConstantValue(type, value_text);
  if (!value) {
    return Fail(std::move(value.error()));
  }
  // Keeps the literal text beside the converted value: "0x7" and "7" convert to the same number
  // but must give different MD5 sums.
  return Constant{std::string(type), std::string(name), std::move(*value), std::string(value_text),
                  strings::ToUpper(name)};
}

// Reads one "type name" line and resolves the type to the package that holds it. An empty package
// leaves bare message types unresolved.
Result<Field> loadFieldLine(std::string_view line, std::string_view package) {
  const std::string_view cleaned = Clean(line);
  // Splits at the first space; trimming the rest absorbs extra ones. A third word stays in the
  // name and fails the name check.
  const std::size_t space = cleaned.find(' ');
  if (space == std::string_view::npos) {
    return Fail("Invalid declaration: {}", line);
  }
  const std::string_view type = strings::Trim(cleaned.substr(0, space));
  const std::string_view name = strings::Trim(cleaned.substr(space + 1));
  if (!isLegalResourceBaseName(name)) {
    return Fail("{} is not a legal message field name", name);
  }
  if (!isValidMsgType(type)) {
    return Fail("{} is not a legal message field type", type);
  }
  std::string resolved(type);
  // In geometry_msgs, "Point[3]" becomes "geometry_msgs/Point[3]". The array suffix is cut off for
  // the builtin test only, so "float64[9]" is recognized and gets no prefix.
  if (type == "Header") {
    resolved = "std_msgs/Header";
  } else if (!package.empty() && type.find('/') == std::string_view::npos &&
             !IsBuiltinType(type.substr(0, type.find('[')))) {
    resolved = fmt::format("{}/{}", package, type);
  }
  Result<ParsedType> parsed = parseType(resolved);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  return NewField(std::move(parsed->Package), std::move(parsed->Type), std::string(name), parsed->IsArray,
                  parsed->ArrayLen);
}

// The text split at every run of three or more "-", wherever it stands.
std::vector<std::string_view> SplitAtDashes(std::string_view text) {
  // The parts are views into the text, so the text must outlive them. Empty parts are kept: n
  // separators give n + 1 parts, and callers rely on that count.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '-') {
      ++i;
      continue;
    }
    std::size_t run = i;
    while (run < text.size() && text[run] == '-') {
      ++run;
    }
    // A shorter run such as "--" stays in the current part, and scanning goes on behind it.
    if (run - i >= 3) {
      parts.push_back(text.substr(start, i - start));
      start = run;
    }
    i = run;
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

Result<std::shared_ptr<const MsgSpec>> PkgContext::LoadMsgFromString(std::string_view text,
                                                                      std::string_view full_name) {
  // A load from outside starts with an empty chain; the overload below hands it on to the MD5
  // computation, where nested messages are followed.
  Chain chain;
  return LoadMsgFromString(text, full_name, chain);
}

Result<std::shared_ptr<const MsgSpec>> PkgContext::LoadMsgFromString(std::string_view text,
                                                                      std::string_view full_name, Chain& chain) {
  Result<ResourceName> names = packageResourceName(full_name);
  if (!names) {
    return Fail(std::move(names.error()));
  }
  std::vector<Field> fields;
  std::vector<Constant> constants;
  int index = 0;
  // The "<=" gives the last line its turn even without a newline, and an empty text one empty
  // line. The index advances in the loop header, so skipped blank and comment lines count too.
  for (std::size_t start = 0; start <= text.size(); ++index) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string_view cleaned = Clean(line);
    if (cleaned.empty()) {
      continue;
    }
    std::optional<Error> failure;
    // The test uses the cleaned line, so "int32 a # x=1" is a field. The raw line is what both
    // readers receive.
    if (cleaned.find('=') != std::string_view::npos) {
      Result<Constant> constant = LoadConstantLine(line);
      if (constant) {
        constants.push_back(std::move(*constant));
      } else {
        failure = std::move(constant.error());
      }
    } else {
      Result<Field> field = loadFieldLine(line, names->Package);
      if (field) {
        fields.push_back(std::move(*field));
      } else {
        failure = std::move(field.error());
      }
    }
    if (failure) {
      // The first bad line ends the load before anything is registered. The index counts from 0,
      // so an error on the third line reads "@2".
      const SyntaxError syntax{std::string(full_name), index, failure->what()};
      return Fail(Error(ErrSyntax, syntax.String()));
    }
  }
  Result<MsgSpec> spec = NewMsgSpec(std::move(fields), std::move(constants), std::string(text),
                                    std::string(full_name),
                                    {OptionPackageName(names->Package), OptionShortName(names->Name)});
  if (!spec) {
    return Fail(std::move(spec.error()));
  }
  // Must come before registration: this step can fail, for example on a message that contains
  // itself, and a failed message must not be found by name later.
  Result<std::string> text_md5 = ComputeMD5Text(*spec, chain);
  if (!text_md5) {
    return Fail(std::move(text_md5.error()));
  }
  // The last change to the spec; from the next line on it is shared as const.
  spec->MD5Sum = strings::Md5Hex(*text_md5);
  auto registered = std::make_shared<const MsgSpec>(std::move(*spec));
  RegisterMsg(std::string(full_name), registered);
  return registered;
}

Result<std::shared_ptr<const SrvSpec>> PkgContext::LoadSrvFromString(std::string_view text,
                                                                      std::string_view full_name) {
  Result<ResourceName> names = packageResourceName(full_name);
  if (!names) {
    return Fail(std::move(names.error()));
  }
  const std::vector<std::string_view> parts = SplitAtDashes(text);
  // Exactly one separator is required, so a second one fails with the same message as none.
  if (parts.size() != 2) {
    return Fail("syntax error: missing delimiter '---'");
  }
  // The halves become messages of their own: demo/AddTwoInts registers demo/AddTwoIntsRequest and
  // demo/AddTwoIntsResponse.
  auto request = LoadMsgFromString(parts[0], fmt::format("{}Request", full_name));
  if (!request) {
    return Fail(std::move(request.error()));
  }
  auto response = LoadMsgFromString(parts[1], fmt::format("{}Response", full_name));
  if (!response) {
    return Fail(std::move(response.error()));
  }
  // The sum starts empty because it is computed from the spec, which must hold both messages
  // first.
  SrvSpec spec{names->Package, names->Name, std::string(full_name), std::string(text), "", *request, *response};
  Result<std::string> md5 = ComputeSrvMD5(spec);
  if (!md5) {
    return Fail(std::move(md5.error()));
  }
  spec.MD5Sum = std::move(*md5);
  auto registered = std::make_shared<const SrvSpec>(std::move(spec));
  RegisterSrv(std::string(full_name), registered);
  return registered;
}

Result<std::shared_ptr<const ActionSpec>> PkgContext::LoadActionFromString(std::string_view text,
                                                                            std::string_view full_name) {
  Result<ResourceName> names = packageResourceName(full_name);
  if (!names) {
    return Fail(std::move(names.error()));
  }
  // The parts stand in the order goal, result, feedback, so feedback is parts[2] and result
  // parts[1].
  const std::vector<std::string_view> parts = SplitAtDashes(text);
  if (parts.size() != 3) {
    return Fail("syntax error: missing delimiter(s) '---'");
  }
  ActionSpec spec{names->Package, names->Name, std::string(full_name), std::string(text), "", {}, {}, {}, {}, {}, {}};
  // The payloads first, so that each wrapper finds its payload registered.
  const struct {
    std::string suffix;
    // An owned string, since the wrapper texts are built here while the payloads are slices of the
    // input.
    std::string text;
    // Points at a member of the local spec, so spec must stay in place until the loop below has
    // filled all six.
    std::shared_ptr<const MsgSpec>* into;
  } messages[] = {
      {"Goal", std::string(parts[0]), &spec.Goal},
      {"ActionGoal",
       fmt::format("Header header\nactionlib_msgs/GoalID goal_id\n{}Goal goal\n", full_name), &spec.ActionGoal},
      {"Feedback", std::string(parts[2]), &spec.Feedback},
      {"ActionFeedback",
       fmt::format("Header header\nactionlib_msgs/GoalStatus status\n{}Feedback feedback", full_name),
       &spec.ActionFeedback},
      {"Result", std::string(parts[1]), &spec.Result},
      {"ActionResult", fmt::format("Header header\nactionlib_msgs/GoalStatus status\n{}Result result", full_name),
       &spec.ActionResult},
  };
  // Stops at the first failure, so later entries are not loaded and the action itself is not
  // registered.
  for (const auto& m : messages) {
    auto parsed = LoadMsgFromString(m.text, fmt::format("{}{}", full_name, m.suffix));
    if (!parsed) {
      return Fail(std::move(parsed.error()));
    }
    *m.into = std::move(*parsed);
  }
  Result<std::string> md5 = ComputeActionMD5(spec);
  if (!md5) {
    return Fail(std::move(md5.error()));
  }
  // ComputeActionMD5 receives the spec with all six messages set; only then is the sum stored and
  // the spec frozen.
  spec.MD5Sum = std::move(*md5);
  auto registered = std::make_shared<const ActionSpec>(std::move(spec));
  RegisterAction(std::string(full_name), registered);
  return registered;
}

}  // namespace tarvo::msgdefs
