// SPDX-License-Identifier: Apache-2.0
#include "ctl/descriptions.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ctl/service_query.h"
#include "platform/interface_codec.h"
#include "platform/parcel.h"

namespace plovex::ctl {
namespace {

constexpr char DIGEST_PREFIX[] = "sha256:";
constexpr size_t DIGEST_HEX_DIGITS = 64;

bool isDigest(std::string_view text) {
  if (!text.starts_with(DIGEST_PREFIX)) return false;
  std::string_view hex = text.substr(sizeof DIGEST_PREFIX - 1);
  if (hex.size() != DIGEST_HEX_DIGITS) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An installed description: the first DIR/NAME.json of the folders that exists.
struct InstalledFile {
  std::string path;
  std::string json;
  std::string error;  // why it could not be read; empty when it was
};

std::optional<InstalledFile> findInstalled(const std::vector<std::string>& folders,
                                           const std::string& name, const Run& run) {
  for (const std::string& folder : folders) {
    InstalledFile file;
    file.path = folder + "/" + name + ".json";
    std::string error;
    if (run.environment().readFile(file.path, MOST_DESCRIPTION_BYTES, file.json, error)) {
      return file;
    }
    // A file that is not there is looked for in the next folder; one that is there but does
    // not read is the answer, so that a broken install is said, not passed over.
    if (error != strerror(ENOENT) && error != strerror(ENOTDIR)) {
      file.error = error;
      return file;
    }
  }
  return std::nullopt;
}

// Reads `json` into `resolved`; false with the reason. It must describe `expected`, unless
// that is empty.
bool load(const std::string& json, const std::string& expected, ResolvedDescription& resolved,
          std::string& error) {
  ResolvedDescription read;
  if (!idl::readDescription(json, read.description, error)) return false;
  if (read.description.subjectInterface() == nullptr) {
    error = "describes no interface of its own";
    return false;
  }
  if (!expected.empty() && read.description.subject != expected) {
    error = "describes " + read.description.subject + ", not " + expected;
    return false;
  }
  read.json = json;
  resolved = std::move(read);
  return true;
}

// The service's answer to the description query.
struct ServedAnswer {
  enum Kind { NONE, GIVEN, UNUSABLE, TIMED_OUT } kind = NONE;
  status_t status = OK;  // NONE: what the query answered
  std::string digest;    // GIVEN
  std::string json;      // GIVEN
  std::string why;       // UNUSABLE
};

ServedAnswer queryServed(IBinder& binder) {
  ServedAnswer answer;
  Parcel request;
  Parcel reply;
  answer.status = binder.sendTransaction(INTERFACE_DESCRIPTION_CODE, request, &reply, 0);
  if (answer.status == TIMED_OUT) {
    answer.kind = ServedAnswer::TIMED_OUT;
    return answer;
  }
  if (answer.status != OK) return answer;
  String16 digest;
  const char* json = nullptr;
  size_t size = 0;
  answer.kind = ServedAnswer::UNUSABLE;
  // A description past the bound is refused from its byte count, before anything reads it.
  if (!readInterfaceDescription(reply, digest, json, size, SIZE_MAX)) {
    answer.why = "its answer does not hold a digest and a description";
  } else if (!isDigest(digest.toUtf8())) {
    answer.why = "its digest is not sha256: and 64 lowercase hex digits";
  } else if (size > MOST_DESCRIPTION_BYTES) {
    answer.why = "it is larger than " + std::to_string(MOST_DESCRIPTION_BYTES) + " bytes";
  } else {
    answer.json.assign(json, size);
    answer.digest = digest.toUtf8();
    if (idl::descriptionDigest(answer.json) == answer.digest) {
      answer.kind = ServedAnswer::GIVEN;
    } else {
      answer.why = "its digest does not match its bytes";
    }
  }
  return answer;
}

}  // namespace

bool isQualifiedName(std::string_view name) { return idl::isQualifiedName(name); }

int describeService(Run& run, IBinder& binder, const std::string& service,
                    ResolvedDescription& resolved) {
  const std::string shownService = "service \"" + terminalText(service) + "\"";
  std::string error;
  auto badFile = [&](const InstalledFile& file, const std::string& why) {
    return run.fail(EXIT_BAD_DESCRIPTION, terminalText(file.path) + ": " + terminalText(why));
  };
  // The service's descriptor: asked only where no served description names the interface.
  std::string descriptor;
  auto askDescriptor = [&]() {
    String16 text;
    status_t status = queryDescriptor(binder, text);
    if (status == TIMED_OUT) {
      return run.fail(EXIT_TIMEOUT, shownService + " did not answer the descriptor query in time");
    }
    if (status != OK) {
      return run.fail(EXIT_NO_METHOD, shownService + " names no interface (its descriptor query: " +
                                          statusText(status) + ")");
    }
    descriptor = text.toUtf8();
    return static_cast<int>(EXIT_OK);
  };

  // --interfaces: what the user gave is taken as it is, and the service is not asked.
  const std::vector<std::string>& given = run.options().interfaceFolders;
  if (!given.empty()) {
    if (int exit = askDescriptor(); exit != EXIT_OK) return exit;
    if (!isQualifiedName(descriptor)) {
      // Not a name: no file is looked up; what the service serves may still do.
    } else if (std::optional<InstalledFile> file = findInstalled(given, descriptor, run)) {
      if (!file->error.empty()) return badFile(*file, file->error);
      if (!load(file->json, descriptor, resolved, error)) return badFile(*file, error);
      resolved.path = file->path;
      return EXIT_OK;
    }
  }

  ServedAnswer served = queryServed(binder);
  if (served.kind == ServedAnswer::TIMED_OUT) {
    return run.fail(EXIT_TIMEOUT, shownService + " did not answer the description query in time");
  }
  // A served description names its interface (the reader checks the name): that is the
  // interface called, its token the one requests open with.
  if (served.kind == ServedAnswer::GIVEN && !load(served.json, descriptor, resolved, served.why)) {
    served.kind = ServedAnswer::UNUSABLE;
  }
  if (served.kind == ServedAnswer::GIVEN) {
    descriptor = resolved.description.subject;
  } else if (descriptor.empty()) {
    if (int exit = askDescriptor(); exit != EXIT_OK) return exit;
  }
  const bool named = isQualifiedName(descriptor);
  std::optional<InstalledFile> installed;
  if (named && given.empty()) {
    installed = findInstalled(run.environment().defaultInterfaceFolders, descriptor, run);
  }
  if (served.kind == ServedAnswer::GIVEN) {
    // The same bytes installed: the installed file is named as the source.
    if (installed && installed->error.empty() &&
        idl::descriptionDigest(installed->json) == served.digest) {
      resolved.path = installed->path;
    } else {
      resolved.servedBy = service;
    }
    return EXIT_OK;
  }
  if (installed) {
    if (!installed->error.empty()) return badFile(*installed, installed->error);
    if (!load(installed->json, descriptor, resolved, error)) return badFile(*installed, error);
    resolved.path = installed->path;
    if (served.kind == ServedAnswer::UNUSABLE) {
      run.warn("the description that " + shownService + " serves: " + terminalText(served.why) +
               "; taking " + terminalText(installed->path));
    }
    return EXIT_OK;
  }
  if (served.kind == ServedAnswer::UNUSABLE) {
    return run.fail(EXIT_BAD_DESCRIPTION, "the description that " + shownService +
                                              " serves: " + terminalText(served.why));
  }
  std::string message = "no description of " + terminalText(descriptor) + ", the interface of " +
                        shownService + ": none is installed" +
                        (given.empty() ? "" : " in the --interfaces folders") +
                        " and the service serves none";
  if (served.status != UNKNOWN_TRANSACTION) {
    message += " (its description query answered " + statusText(served.status) + ")";
  }
  return run.fail(EXIT_NO_METHOD, message);
}

int describeInterface(Run& run, const std::string& name, ResolvedDescription& resolved) {
  if (!isQualifiedName(name)) {
    return run.fail(EXIT_NO_METHOD, "\"" + terminalText(name) + "\" is not an interface name");
  }
  const std::vector<std::string>& folders = run.options().interfaceFolders.empty()
                                                ? run.environment().defaultInterfaceFolders
                                                : run.options().interfaceFolders;
  std::optional<InstalledFile> file = findInstalled(folders, name, run);
  if (!file) return run.fail(EXIT_NO_METHOD, "no description of " + name + " is installed");
  std::string error = file->error;
  if (error.empty() && load(file->json, name, resolved, error)) {
    resolved.path = file->path;
    return EXIT_OK;
  }
  return run.fail(EXIT_BAD_DESCRIPTION, terminalText(file->path) + ": " + terminalText(error));
}

std::string ResolvedDescription::originText() const {
  if (!path.empty()) return terminalText(path);
  return "served by service \"" + terminalText(servedBy) + "\"";
}

}  // namespace plovex::ctl
