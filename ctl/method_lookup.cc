// SPDX-License-Identifier: Apache-2.0
#include "ctl/method_lookup.h"

#include <vector>

#include "ctl/suggest.h"
#include "idl/model/description.h"
#include "platform/unsigned_text.h"

namespace plovex::ctl {

// Finds a method from one command-line word, as a code when it starts with a digit and by exact
// name otherwise. A miss goes through Run::fail, whose result lands in `exit`; on a match `exit`
// is left untouched, so callers must test the returned pointer first.
const idl::Method* findMethodByWord(Run& run, const idl::Interface& interface,
                                    const std::string& word, int& exit) {
  // Method names start with a letter: a word that starts with a digit is a code.
  if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
    uint64_t code = 0;
    bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    // The UINT32_MAX bound makes the cast below lossless. A word that does not parse, such as
    // "12ab", falls through to the name search and is reported there as an unknown method.
    if (parseUnsigned(hex ? std::string_view(word).substr(2) : std::string_view(word), UINT32_MAX,
                      code, hex ? 16 : 10)) {
      if (const idl::Method* method = idl::findMethod(interface, static_cast<uint32_t>(code))) {
        return method;
      }
      exit = run.fail(EXIT_NO_METHOD, interface.name + " has no method of code " + word);
      return nullptr;
    }
  }
  std::vector<std::string> names;
  for (const idl::Method& method : interface.methods) {
    if (method.name == word) return &method;
    names.push_back(method.name);
  }
  exit = run.fail(EXIT_NO_METHOD, interface.name + " has no method \"" + terminalText(word) + "\"" +
                                      didYouMean(word, names));
  return nullptr;
}

}  // namespace plovex::ctl
