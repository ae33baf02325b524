// SPDX-License-Identifier: Apache-2.0
// "Did you mean": the one candidate closest to a word that named nothing (a verb, an option, a
// method), when one is close enough to be what was meant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plovex::ctl {

/// The candidate nearest to `word` by edit distance (insertions, deletions, substitutions and
/// swaps of two neighbours, each counting 1), when that is at most 2 and at most half the
/// word's length; "" when none is that close, or when two are equally close.
std::string closestWord(std::string_view word, const std::vector<std::string>& candidates);

/// " (did you mean NAME?)" for closestWord(), or "" when there is none.
std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace plovex::ctl
