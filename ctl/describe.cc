// SPDX-License-Identifier: Apache-2.0
// describe: an interface as the interface language writes it (its doc, each method with its
// code, inputs and results, oneway or not, and the records they use), a description as JSON,
// or a method's inputs as a JSON request ready to edit (--template).
#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "ctl/descriptions.h"
#include "ctl/json_output.h"
#include "ctl/method_lookup.h"
#include "ctl/run.h"
#include "ctl/values.h"
#include "idl/model/definitions.h"
#include "platform/event/untrusted_text.h"

namespace plovex::ctl {
namespace {

// A doc line for the terminal: what escapeUntrusted() escapes, but for the backslash and the
// quote, which a doc writes as they are.
std::string docLine(std::string_view line) {
  // The line is cut at each backslash and quote. The pieces between go through escapeUntrusted()
  // and the two characters are copied raw: for say "hi" the pieces are "say ", "hi" and an empty
  // one after the last quote, which ends the loop.
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t special = line.find_first_of("\\\"", start);
    out += escapeUntrusted(
        line.substr(start, special == std::string_view::npos ? special : special - start));
    if (special == std::string_view::npos) return out;
    out += line[special];
    start = special + 1;
  }
}

// Writes one "///" line for each line of the doc, and nothing for an empty doc. "a\n\nb" gives
// "/// a", a bare "///" and "/// b"; a doc that ends in a newline ends in a bare "///" too.
void appendDoc(std::string& out, const std::string& doc, const std::string& indent) {
  if (doc.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t end = doc.find('\n', start);
    std::string_view line =
        std::string_view(doc).substr(start, end == std::string::npos ? end : end - start);
    out += indent + "///";
    if (!line.empty()) out += " " + docLine(line);
    out += '\n';
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

std::string parameters(const std::vector<idl::Field>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += idl::typeString(fields[i].type) + " " + fields[i].name;
  }
  return out;
}

// A oneway method ends after its inputs, while a method that answers with no results still shows "
// -> ()", so the two stay distinct in the text.
void appendMethod(std::string& out, const idl::Method& method, const std::string& indent) {
  appendDoc(out, method.doc, indent);
  out += indent + std::to_string(method.code) + ": " + (method.oneway ? "oneway " : "") +
         method.name + "(" + parameters(method.in) + ")";
  if (!method.oneway) out += " -> (" + parameters(method.out) + ")";
  out += ";\n";
}

// The records and interfaces that `type` names, itself and through its fields, in the order
// first met.
struct Used {
  // Records and interfaces share this one set of names, so a name is listed at most once across
  // both vectors.
  std::set<std::string> seen;
  // These pointers are not owned: they refer to definitions in the description, which must stay
  // alive and unchanged until the text is written.
  std::vector<const idl::Record*> records;
  std::vector<const idl::Interface*> interfaces;
};

// Walks depth first, a record before what its fields name: if A has fields of types B and C, and B
// has one of type D, the order is A, B, D, C. A list adds nothing itself, only what its element
// type names.
void collectUsed(const idl::Description& description, const idl::Type& type, Used& used) {
  if (type.kind == idl::Type::LIST) {
    for (const idl::Type& element : type.element) collectUsed(description, element, used);
    return;
  }
  // The name is marked before the fields are walked, so a record that reaches itself, say through
  // a list, stops here instead of recursing forever.
  if ((type.kind != idl::Type::RECORD && type.kind != idl::Type::INTERFACE) ||
      !used.seen.insert(type.name).second) {
    return;
  }
  if (type.kind == idl::Type::INTERFACE) {
    // An interface is listed but its methods are not walked, so the types that only they name are
    // not collected.
    if (const idl::Interface* interface = description.findInterface(type.name)) {
      used.interfaces.push_back(interface);
    }
    return;
  }
  const idl::Record* record = description.findRecord(type.name);
  // A name that the description does not define is left out of the output without an error.
  if (record == nullptr) return;
  used.records.push_back(record);
  for (const idl::Field& field : record->fields) collectUsed(description, field.type, used);
}

void appendInterface(std::string& out, const idl::Interface& interface) {
  appendDoc(out, interface.doc, "");
  out += "interface " + interface.name + " {\n";
  for (const idl::Method& method : interface.methods) appendMethod(out, method, "    ");
  out += "}\n";
}

void appendRecords(std::string& out, const std::vector<const idl::Record*>& records) {
  for (const idl::Record* record : records) {
    out += '\n';
    appendDoc(out, record->doc, "");
    out += "record " + record->name + " {\n";
    for (const idl::Field& field : record->fields) {
      appendDoc(out, field.doc, "    ");
      out += "    " + idl::typeString(field.type) + " " + field.name + ";\n";
    }
    out += "}\n";
  }
}

// With `only` null the whole interface is written; otherwise that method and the definitions its
// inputs and results lead to. An empty `service` leaves the service out of the heading.
std::string describeText(const ResolvedDescription& resolved, const idl::Method* only,
                         const std::string& service) {
  const idl::Description& description = resolved.description;
  const idl::Interface& interface = resolved.interface();
  std::string out = "// " + interface.name;
  if (only != nullptr) out += "." + only->name;
  if (!service.empty()) out += ", the interface of service \"" + terminalText(service) + "\"";
  out += " (" + resolved.originText() + ")\n";
  Used used;
  if (only != nullptr) {
    appendMethod(out, *only, "");
    for (const idl::Field& field : only->in) collectUsed(description, field.type, used);
    for (const idl::Field& field : only->out) collectUsed(description, field.type, used);
  } else {
    appendInterface(out, interface);
    // The subject interface is already written above; marking its name keeps the loop over all
    // interfaces from writing it twice.
    used.seen.insert(interface.name);
    // The whole description is shown here, so records come in its own order, whether or not a
    // method uses them.
    for (const idl::Record& record : description.records) {
      if (used.seen.insert(record.name).second) used.records.push_back(&record);
    }
    for (const idl::Interface& other : description.interfaces) {
      if (used.seen.insert(other.name).second) used.interfaces.push_back(&other);
    }
  }
  appendRecords(out, used.records);
  // The interfaces that references name, as far as the description holds them.
  for (const idl::Interface* other : used.interfaces) {
    out += '\n';
    appendInterface(out, *other);
  }
  return out;
}

// The description as JSON; for one method, that method's object.
std::string describeJson(const ResolvedDescription& resolved, const idl::Method* only) {
  // The reader has checked these bytes already: this parse cannot fail.
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(resolved.json, nullptr, false);
  std::string out;
  if (only == nullptr) {
    appendJson(out, document, 2);
  } else {
    // Stays null, and prints as such, unless an entry of "methods" matches. The match is by code,
    // not by name.
    nlohmann::ordered_json found;
    for (const auto& method : document.value("methods", nlohmann::ordered_json::array())) {
      if (method.is_object() && method.value("code", uint64_t{0}) == only->code) found = method;
    }
    appendJson(out, found, 2);
  }
  return out + "\n";
}

}  // namespace

// Resolves the description first, then the optional method, and prints only once both succeed, so
// a failure leaves by its exit status with no partial output from here.
int runDescribe(Run& run) {
  const CtlOptions& options = run.options();
  ResolvedDescription resolved;
  std::string service;
  int exit = EXIT_OK;
  // The index of the operand that may name a method: 1 after a service name, 0 with --interface,
  // which takes the service's place. With a service and a method there are two operands, 2 > 1, so
  // operands[1] is looked up; with the service alone the method stays null.
  size_t methodOperand = 0;
  if (options.interfaceName) {
    exit = describeInterface(run, *options.interfaceName, resolved);
  } else {
    service = options.operands[0];
    methodOperand = 1;
    sp<IBinder> binder = run.findService(service, exit);
    if (binder == nullptr) return exit;
    exit = describeService(run, *binder, service, resolved);
  }
  if (exit != EXIT_OK) return exit;
  const idl::Method* method = nullptr;
  if (options.operands.size() > methodOperand) {
    method = findMethodByWord(run, resolved.interface(), options.operands[methodOperand], exit);
    if (method == nullptr) return exit;
  }
  // The template is tested first, so it wins when JSON output is asked for as well.
  if (options.callTemplate) {
    run.print(inputTemplate(resolved.description, *method));
  } else if (options.json) {
    run.print(describeJson(resolved, method));
  } else {
    run.print(describeText(resolved, method, service));
  }
  return EXIT_OK;
}

}  // namespace plovex::ctl
