// REG_MULTI_SZ data: strings each ended by a NUL, and one more NUL after
// the last. The one place in the tree that splits and builds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat::multisz {

// The strings up to the first empty one (the list's end) or the data's end.
inline std::vector<std::string> split(std::string_view data) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < data.size();) {
    std::size_t nul = data.find('\0', i);
    if (nul == std::string_view::npos) nul = data.size();
    if (nul == i) break;
    out.emplace_back(data.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}

// The data of a list, with its closing NUL.
inline std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    out += s;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

}  // namespace plat::multisz
