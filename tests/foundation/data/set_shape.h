// Compares two set graphs object by object: names (a double quote in the
// first graph's names stands for the single quote the writer puts in its
// place), attribute names and order, and which objects are shared. Used by
// the round-trip tests and the set-text fuzz target.
#pragma once

#include <cstring>
#include <string>
#include <unordered_map>

#include "foundation/data/yxset.h"

namespace qtest {

enum class Sharing {
  kSame,    // a one-to-one map between the objects of both graphs
  kSplits,  // an object of the first graph may appear as several in the second
};

class SetShape {
 public:
  explicit SetShape(Sharing sharing) : sharing_(sharing) {}

  // Empty when both graphs match, otherwise where they first differ.
  std::string compare(const yxset* a, const yxset* b) {
    first_to_second_.clear();
    second_to_first_.clear();
    return walk(a, b, "/");
  }

 private:
  static std::string written(const char* name) {
    std::string out(name);
    for (char& c : out) {
      if (c == '"') c = '\'';
    }
    return out;
  }

  std::string walk(const yxset* a, const yxset* b, const std::string& path) {
    auto back = second_to_first_.find(b);
    if (back != second_to_first_.end()) {
      return back->second == a ? "" : path + ": second graph merges two objects";
    }
    second_to_first_[b] = a;
    auto fwd = first_to_second_.find(a);
    if (fwd != first_to_second_.end() && sharing_ == Sharing::kSame) {
      return path + ": second graph splits a shared object";
    }
    first_to_second_[a] = b;
    if (written(yxset_name(a)) != yxset_name(b)) {
      return path + ": name " + yxset_name(a) + " vs " + yxset_name(b);
    }
    if (yxset_num_attrs(a) != yxset_num_attrs(b)) return path + ": attribute counts differ";
    const yxset_node* na = a->attrs ? a->attrs->first : nullptr;
    const yxset_node* nb = b->attrs ? b->attrs->first : nullptr;
    for (; na && nb; na = na->next, nb = nb->next) {
      std::string attr = yxatom_str(&na->attr);
      if (written(attr.c_str()) != yxatom_str(&nb->attr)) return path + ": attribute " + attr;
      std::string diff = walk(na->value, nb->value, path + attr + "/");
      if (!diff.empty()) return diff;
    }
    return "";
  }

  Sharing sharing_;
  std::unordered_map<const yxset*, const yxset*> first_to_second_;
  std::unordered_map<const yxset*, const yxset*> second_to_first_;
};

}  // namespace qtest
