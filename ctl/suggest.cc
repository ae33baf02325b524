// SPDX-License-Identifier: Apache-2.0
#include "ctl/suggest.h"

#include <algorithm>

namespace plovex::ctl {
namespace {

// Words past this length are never compared: the table below is quadratic in them.
constexpr size_t LONGEST_COMPARED = 256;

// The optimal-string-alignment distance: Levenshtein's, with a swap of neighbours as one edit.
size_t editDistance(std::string_view a, std::string_view b) {
  const size_t columns = b.size() + 1;
  std::vector<size_t> table((a.size() + 1) * columns);
  // at(i, j) is the distance between the first i characters of a and the first j of b, kept row by
  // row in one flat vector.
  auto at = [&](size_t i, size_t j) -> size_t& { return table[i * columns + j]; };
  for (size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // For "lsit" and "list" this matches at i = 3, j = 3 and takes at(1, 1) + 1 = 1, where two
      // substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, at(i - 2, j - 2) + 1);
      }
      at(i, j) = best;
    }
  }
  return at(a.size(), b.size());
}

}  // namespace

std::string closestWord(std::string_view word, const std::vector<std::string>& candidates) {
  if (word.empty() || word.size() > LONGEST_COMPARED) return "";
  // One letter allows 0 edits, two or three allow 1, four or more allow 2. Starting best one above
  // that keeps farther candidates from being recorded.
  const size_t most = std::min<size_t>(2, word.size() / 2);
  size_t best = most + 1;
  const std::string* found = nullptr;
  bool tie = false;
  for (const std::string& candidate : candidates) {
    if (candidate.size() > LONGEST_COMPARED || candidate == word) continue;
    size_t distance = editDistance(word, candidate);
    if (distance < best) {
      best = distance;
      found = &candidate;
      // A strictly closer word settles a tie among farther ones.
      tie = false;
    } else if (distance == best && found != nullptr && *found != candidate) {
      // The same word listed twice is no tie; "car" and "cab" for "cat" are.
      tie = true;
    }
  }
  return found != nullptr && !tie && best <= most ? *found : "";
}

std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates) {
  std::string closest = closestWord(word, candidates);
  return closest.empty() ? "" : " (did you mean " + closest + "?)";
}

}  // namespace plovex::ctl
