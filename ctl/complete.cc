// SPDX-License-Identifier: Apache-2.0
// complete: what the bash completion offers for the word under the cursor, one a line, from
// the words typed before it (plovexctl complete -- WORD...; the last WORD is the one being
// completed, "" after a space). Verbs and options come from this program's own tables,
// service names from the daemon, method and input names from the service's description, so
// that what is offered is exactly what exists. bash splits "NAME=VALUE" at the "=": the
// pieces are joined again here. Nothing is written on standard error that the shell would show.
#include <dirent.h>

#include <algorithm>
#include <optional>
#include <set>

#include "ctl/descriptions.h"
#include "ctl/method_lookup.h"
#include "ctl/run.h"

namespace plovex::ctl {
namespace {

// How long the completion waits for the daemon or a service, unless --timeout says otherwise.
constexpr int COMPLETION_TIMEOUT_MS = 2000;

const std::vector<std::string> VALUE_OPTIONS = {"--socket", "--interfaces", "--timeout",
                                                "--interface", "--json-args"};
const std::vector<std::string> FLAG_OPTIONS = {"--json", "--template", "--help", "--version"};

struct Typed {
  std::optional<Verb> verb;
  std::optional<std::string> socket;          // --socket PATH
  std::vector<std::string> interfaceFolders;  // --interfaces DIR
  std::vector<std::string> operands;          // after the verb, NAME=VALUE joined again
  std::optional<std::string> interfaceName;   // --interface NAME
  std::string pendingOption;                  // the option whose value is being typed
  bool inValue = false;                       // the cursor is in NAME=VALUE's value
  bool unknownVerb = false;                   // a word that is no verb stands where one goes
};

std::optional<Verb> verbOf(const std::string& word) {
  const std::pair<const char*, Verb> verbs[] = {{"list", Verb::LIST},
                                                {"describe", Verb::DESCRIBE},
                                                {"call", Verb::CALL},
                                                {"wait", Verb::WAIT},
                                                {"check", Verb::CHECK}};
  for (const auto& [name, verb] : verbs) {
    if (word == name) return verb;
  }
  return std::nullopt;
}

// Reads the words before the cursor's; `current` is left as the word being completed.
Typed readTyped(std::vector<std::string> words, std::string& current) {
  Typed typed;
  current = words.empty() ? "" : words.back();
  if (!words.empty()) words.pop_back();
  // The cursor right after "=", or in the word after it: a value.
  if (current == "=" || (!words.empty() && words.back() == "=")) {
    typed.inValue = true;
    if (current == "=") current.clear();
    if (!words.empty() && words.back() == "=") words.pop_back();
    if (!words.empty()) {
      std::string name = words.back();
      if (std::find(VALUE_OPTIONS.begin(), VALUE_OPTIONS.end(), name) != VALUE_OPTIONS.end()) {
        typed.pendingOption = name;
        typed.inValue = false;
      }
      words.pop_back();
    }
  }
  bool operandsOnly = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!operandsOnly && word == "--") {
      operandsOnly = true;
      continue;
    }
    if (!operandsOnly && word.starts_with("--")) {
      // "--name=value" in one word (where "=" does not break words), else "--name value".
      const size_t equals = word.find('=');
      const std::string name = word.substr(0, equals);
      if (std::find(VALUE_OPTIONS.begin(), VALUE_OPTIONS.end(), name) == VALUE_OPTIONS.end()) {
        continue;
      }
      std::optional<std::string> value;
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
      } else {
        size_t next = i + 1;
        if (next < words.size() && words[next] == "=") ++next;
        if (next < words.size()) value = words[next];
        i = next;
      }
      if (!value) {
        typed.pendingOption = name;
      } else if (name == "--interface") {
        typed.interfaceName = *value;
      } else if (name == "--socket") {
        typed.socket = *value;
      } else if (name == "--interfaces") {
        typed.interfaceFolders.push_back(*value);
      }
      continue;
    }
    if (!typed.verb) {
      typed.verb = verbOf(word);
      typed.unknownVerb = !typed.verb;
      if (typed.unknownVerb) return typed;
      continue;
    }
    if (word == "=" && !typed.operands.empty()) {
      typed.operands.back() += "=";
      if (i + 1 < words.size()) typed.operands.back() += words[++i];
      continue;
    }
    typed.operands.push_back(word);
  }
  return typed;
}

std::vector<std::string> serviceNames(Run& run) {
  std::vector<std::string> names;
  ServiceManager* manager = run.manager();
  if (manager == nullptr) return names;
  Vector<String16> listed = manager->listServiceNames();
  for (size_t i = 0; i < listed.size(); ++i) names.push_back(listed[i].toUtf8());
  return names;
}

std::vector<std::string> interfaceNames(const Run& run) {
  std::set<std::string> names;
  const std::vector<std::string>& folders = run.options().interfaceFolders.empty()
                                                ? run.environment().defaultInterfaceFolders
                                                : run.options().interfaceFolders;
  for (const std::string& folder : folders) {
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) continue;
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name.size() > 5 && name.ends_with(".json")) {
        name.resize(name.size() - 5);
        if (isQualifiedName(name)) names.insert(name);
      }
    }
    closedir(directory);
  }
  return {names.begin(), names.end()};
}

// The description the completion of a method or an input reads: the service's, or the one
// --interface names.
bool describeTyped(Run& run, const Typed& typed, ResolvedDescription& resolved) {
  if (typed.interfaceName) return describeInterface(run, *typed.interfaceName, resolved) == EXIT_OK;
  if (typed.operands.empty()) return false;
  int exit = EXIT_OK;
  sp<IBinder> binder = run.findService(typed.operands[0], exit);
  return binder != nullptr && describeService(run, *binder, typed.operands[0], resolved) == EXIT_OK;
}

std::vector<std::string> methodNames(const idl::Interface& interface) {
  std::vector<std::string> names;
  for (const idl::Method& method : interface.methods) names.push_back(method.name);
  return names;
}

// "NAME=" for each input not given yet, by name or by position.
std::vector<std::string> inputNames(const idl::Method& method,
                                    const std::vector<std::string>& arguments) {
  std::set<std::string> named;
  size_t positional = 0;
  for (const std::string& argument : arguments) {
    size_t equals = argument.find('=');
    bool byName = false;
    if (equals != std::string::npos) {
      for (const idl::Field& field : method.in) {
        if (field.name == argument.substr(0, equals)) byName = true;
      }
    }
    if (byName) {
      named.insert(argument.substr(0, equals));
    } else {
      ++positional;
    }
  }
  std::vector<std::string> names;
  for (size_t i = positional; i < method.in.size(); ++i) {
    if (named.count(method.in[i].name) == 0) names.push_back(method.in[i].name + "=");
  }
  return names;
}

std::vector<std::string> optionsOf(const std::optional<Verb>& verb) {
  std::vector<std::string> options = {"--socket", "--interfaces", "--timeout"};
  if (!verb || verb == Verb::LIST || verb == Verb::DESCRIBE || verb == Verb::CALL) {
    options.push_back("--json");
  }
  if (!verb || verb == Verb::DESCRIBE) {
    options.push_back("--template");
    options.push_back("--interface");
  }
  if (!verb || verb == Verb::CALL) options.push_back("--json-args");
  if (!verb) {
    options.push_back("--help");
    options.push_back("--version");
  }
  return options;
}

std::vector<std::string> candidates(Run& run, const Typed& typed, const std::string& current) {
  if (!typed.pendingOption.empty()) {
    // Folders and files are the shell's to complete; an interface's name is ours.
    return typed.pendingOption == "--interface" ? interfaceNames(run) : std::vector<std::string>{};
  }
  if (typed.inValue || typed.unknownVerb) return {};
  if (current.starts_with("-")) return optionsOf(typed.verb);
  if (!typed.verb) return verbNames();
  const Verb verb = *typed.verb;
  const size_t position = typed.operands.size();
  if (verb == Verb::LIST) return {};
  if (verb == Verb::DESCRIBE && typed.interfaceName) {
    ResolvedDescription resolved;
    if (position == 0 && describeTyped(run, typed, resolved))
      return methodNames(resolved.interface());
    return {};
  }
  if (position == 0) return serviceNames(run);
  if ((verb != Verb::DESCRIBE && verb != Verb::CALL) || (verb == Verb::DESCRIBE && position > 1)) {
    return {};
  }
  ResolvedDescription resolved;
  if (!describeTyped(run, typed, resolved)) return {};
  if (position == 1) return methodNames(resolved.interface());
  int exit = EXIT_OK;
  const idl::Method* method = findMethodByWord(run, resolved.interface(), typed.operands[1], exit);
  if (method == nullptr) return {};
  return inputNames(*method,
                    std::vector<std::string>(typed.operands.begin() + 2, typed.operands.end()));
}

}  // namespace

int runComplete(const CtlOptions& options, const CtlEnvironment& environment, CtlOutput& output) {
  std::string current;
  Typed typed = readTyped(options.operands, current);
  // The daemon and the descriptions of the command line being typed.
  CtlOptions typedOptions = options;
  if (typed.socket) typedOptions.socketPath = *typed.socket;
  if (!typed.interfaceFolders.empty()) typedOptions.interfaceFolders = typed.interfaceFolders;
  CtlOutput written;
  Run run(typedOptions, environment, written);
  {
    CallTimeoutScope quick(COMPLETION_TIMEOUT_MS);
    // The shell matches what is offered against the word as typed, quotes and all.
    for (const std::string& word : candidates(run, typed, current)) run.print(word + "\n");
  }
  output.out += written.out;
  return EXIT_OK;
}

}  // namespace plovex::ctl
