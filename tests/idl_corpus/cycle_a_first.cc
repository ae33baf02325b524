// SPDX-License-Identifier: Apache-2.0
// The headers of a cycle of imports, cycle_a.h read first (corpus_test.cc reads cycle_b.h
// first): each order must compile.
#include "cycle_a.h"

#include "cycle_b.h"

namespace corpus {

a::Root rootWithOneBranch() {
  a::Root root;
  root.leaf.value = 3;
  root.branches.push_back(b::Branch{a::Root{b::Leaf{4}, {}}, ::plovex::String16("twig")});
  return root;
}

}  // namespace corpus
